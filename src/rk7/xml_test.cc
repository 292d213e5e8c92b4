#include "rk7/xml.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace tavrix::rk7 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

NodePtr MustParse(std::string_view doc) {
  auto r = ParseXML(doc);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  if (!r) return nullptr;
  return *r;
}

std::vector<std::string_view> AttrOf(const std::vector<const Node*>& nodes, std::string_view name) {
  std::vector<std::string_view> out;
  for (const Node* n : nodes) out.push_back(n->Attr(name));
  return out;
}

// Writes down every element a handler is given, one line each.
class Recorder : public XmlHandler {
 public:
  void StartElement(size_t depth, std::string_view name, std::span<const XmlAttr> attrs) override {
    std::string line = fmt::format("{}<{}", std::string(depth, ' '), name);
    for (const XmlAttr& a : attrs) line += fmt::format(" {}={}", a.name(), QuoteText(a.value()));
    Lines.push_back(line);
  }
  void EndElement(size_t depth) override {
    Lines.push_back(fmt::format("{}>", std::string(depth, ' ')));
  }
  std::vector<std::string> Lines;
};

TEST(XmlTest, AttributeNamesIgnoreLetterCaseAndTheLaterSpellingWins) {
  NodePtr root = MustParse(R"(<R OrderSum="10" x="1" ordersum="20" Empty=""/>)");
  for (std::string_view name : {"OrderSum", "ordersum", "ORDERSUM"}) {
    EXPECT_EQ(root->Attr(name), "20") << name;
  }
  EXPECT_EQ(root->Attrs().size(), 3u);
  EXPECT_EQ(root->Attrs()[0].name(), "ordersum");
  EXPECT_EQ(root->Attrs()[0].value(), "20");
  EXPECT_TRUE(root->HasAttr("EMPTY"));
  EXPECT_EQ(root->Attr("Empty"), "");
  EXPECT_FALSE(root->HasAttr("missing"));
  EXPECT_EQ(root->Attr("missing"), "");
}

TEST(XmlTest, ManyAttributesStillMergeLetterCaseRepeats) {
  std::string doc = "<R";
  for (int i = 0; i < 5000; ++i) doc += fmt::format(" a{}=\"{}\"", i, i);
  doc += " A17=\"late\" A4999=\"last\"/>";
  NodePtr root = MustParse(doc);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Attrs().size(), 5000u);
  EXPECT_EQ(root->Attr("a17"), "late");
  EXPECT_EQ(root->Attr("A4999"), "last");
  EXPECT_EQ(root->Attrs()[17].name(), "a17");
  EXPECT_EQ(root->Attr("a3"), "3");
}

TEST(XmlTest, NonAsciiNamesAreLowerCasedAsUnicode) {
  NodePtr root = MustParse("<Заказ Сумма=\"5\"><Блюдо/></Заказ>");
  EXPECT_EQ(root->Attr("СУММА"), "5");
  EXPECT_EQ(root->Attrs()[0].name(), "сумма");
  EXPECT_TRUE(root->Child("БЛЮДО").Exists());
}

TEST(XmlTest, TextRunsAreTrimmedAndJoinedWithoutSpace) {
  NodePtr root =
      MustParse("<a>  x <b> inner </b>\n y <!-- c --> z <![CDATA[ <w> ]]> &amp; &#x41; </a>");
  EXPECT_EQ(root->Text(), "xyz<w>& A");
  EXPECT_EQ(root->Child("b").Text(), "inner");
  // Values keep their white space; entities are decoded.
  NodePtr v = MustParse(R"(<a v=" a &lt;&gt; b "/>)");
  EXPECT_EQ(v->Attr("v"), " a <> b ");
}

TEST(XmlTest, NamespacePrefixesAreDropped) {
  NodePtr root = MustParse(R"(<s:Env xmlns:s="u"><s:Body s:Id="7"/></s:Env>)");
  EXPECT_EQ(root->Name(), "Env");
  EXPECT_EQ(root->Child("body").Attr("id"), "7");
}

TEST(XmlTest, ChildQueriesAndAbsentNodesChain) {
  NodePtr root = MustParse("<r><A n='1'/><a n='2'/><b/><A n='3'><A n='4'/></A></r>");
  EXPECT_EQ(root->Child("a").Attr("n"), "1");
  EXPECT_THAT(AttrOf(root->ChildrenNamed("A"), "n"), ElementsAre("1", "2", "3"));
  const Node& none = root->Child("zz").Child("yy");
  EXPECT_FALSE(none.Exists());
  EXPECT_EQ(none.Attr("n"), "");
  EXPECT_TRUE(none.Descendants("a").empty());
  EXPECT_TRUE(root->Exists());
}

TEST(XmlTest, DescendantsIncludeNestedMatchesOutermostDoNot) {
  NodePtr root = MustParse(
      "<r><x><Item id='a'><Item id='b'/><g><ITEM id='c'/></g></Item></x><item id='d'/></r>");
  EXPECT_THAT(AttrOf(root->Descendants("item"), "id"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(AttrOf(root->OutermostDescendants("item"), "id"), ElementsAre("a", "d"));
  // The node a query runs on never matches itself.
  const Node* a = root->Descendants("item")[0];
  EXPECT_THAT(AttrOf(a->Descendants("item"), "id"), ElementsAre("b", "c"));
}

TEST(XmlTest, DistinctDescendantsDropRepeatsByLineGuidOrUni) {
  NodePtr root = MustParse(R"(<r>
    <Dish n="1" line_guid="G1"/>
    <g><Dish n="2" line_guid="G1"/></g>
    <Dish n="3" uni="G1"/>
    <Dish n="4" uni="U2"/>
    <Dish n="5" line_guid="" uni="U2"/>
    <Dish n="6" line_guid="G3" uni="U2"/>
    <Dish n="7"/>
    <Dish n="8"/>
  </r>)");
  // 2 repeats G1 by line_guid, 3 repeats it by uni, 5 repeats U2 through uni; 6 has its own
  // line_guid, so its uni is not looked at; 7 and 8 have no identity and both stay.
  EXPECT_THAT(AttrOf(root->DistinctDescendants("dish"), "n"), ElementsAre("1", "4", "6", "7", "8"));
}

TEST(XmlTest, CodePages) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string WantName;
  };
  const Case cases[] = {
      {"no declaration", "<r n=\"Привет\"/>", "Привет"},
      {"utf-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r n=\"Привет\"/>", "Привет"},
      {"windows-1251", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r n=\"\xCF\xF0\xE8\"/>",
       "При"},
      {"cp1251 in capitals", "<?xml version='1.0' encoding='CP1251'?><r n=\"\xB9\xA8\"/>", "№Ё"},
      {"unassigned byte", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r n=\"\x98\"/>",
       "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    NodePtr root = MustParse(c.Doc);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Attr("n"), c.WantName);
  }
}

TEST(XmlTest, ParseFailures) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string Want;  // exact text, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"empty", "", "rk7: empty XML document"},
      {"declaration only", "<?xml version=\"1.0\"?>\n  \n", "rk7: empty XML document"},
      {"comment only", "<!-- nothing -->", "rk7: empty XML document"},
      {"unsupported charset", "<?xml version=\"1.0\" encoding=\"koi8-r\"?><r/>",
       "rk7: xml parse: rk7: unsupported charset \"koi8-r\""},
      {"latin-1 is not accepted either", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>",
       "rk7: xml parse: rk7: unsupported charset \"ISO-8859-1\""},
      {"cut before the root's end", "<r><a/>", "rk7: xml parse: *"},
      {"cut inside a tag", "<r a=\"1", "rk7: xml parse: *"},
      {"html page", "<html><body><br></body></html>", "rk7: xml parse: *"},
      {"plain text", "Internal Server Error", "rk7: xml parse: *"},
      {"unknown entity", "<r>&nbsp;</r>", "rk7: xml parse: *"},
      {"entity declaration", "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><r>&a;</r>",
       "rk7: xml parse: entity declaration \"a\" is not allowed"},
      {"undefined entity behind an external subset", "<!DOCTYPE r SYSTEM \"x.dtd\"><r>&a;</r>",
       "rk7: xml parse: undefined entity \"a\""},
      {"invalid utf-8", "<r n=\"\xFF\"/>", "rk7: xml parse: *"},
      {"two roots", "<a/><b/>", "rk7: xml parse: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = ParseXML(c.Doc);
    ASSERT_FALSE(r.has_value());
    if (c.Want.ends_with("*")) {
      EXPECT_THAT(r.error().text(), StartsWith(c.Want.substr(0, c.Want.size() - 1)));
      EXPECT_GT(r.error().text().size(), c.Want.size());
    } else {
      EXPECT_EQ(r.error().text(), c.Want);
    }
    // Read for a handler, the same document fails the same way.
    Recorder rec;
    auto streamed = ParseXMLInto(c.Doc, rec);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().text(), r.error().text());
  }
  // The parse error keeps the reader's failure reachable as its cause.
  auto r = ParseXML("<r>");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_THAT(r.error().text(), HasSubstr(r.error().cause()->text()));
}

TEST(XmlTest, TreeOutlivesTheInputAndTheFirstHandle) {
  const Node* kept = nullptr;
  NodePtr copy;
  {
    std::string doc = "<r><Order guid=\"g\">text</Order></r>";
    NodePtr root = MustParse(doc);
    copy = root;
    kept = &root->Child("order");
    doc.assign(doc.size(), 'x');
  }
  EXPECT_EQ(kept->Attr("guid"), "g");
  EXPECT_EQ(kept->Text(), "text");
}

// `depth` nested <a> elements around one <b/>, or `count` siblings under one root.
std::string Nested(size_t depth) {
  std::string doc;
  for (size_t i = 0; i < depth; ++i) doc += "<a>";
  doc += "<b/>";
  for (size_t i = 0; i < depth; ++i) doc += "</a>";
  return doc;
}
std::string Siblings(size_t count) {
  std::string doc = "<r>";
  for (size_t i = 1; i < count; ++i) doc += "<b/>";
  return doc + "</r>";
}

// A document beyond the depth or element bound is refused as soon as the reader reaches the
// first element past it, however much follows; one at the bound is read whole.
TEST(XmlTest, DepthAndElementCountAreBounded) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string Error;  // empty: parses
  };
  const std::string too_deep = "rk7: xml parse: elements nested deeper than 256 levels";
  const std::string too_many = "rk7: xml parse: more than 500000 elements";
  // Close to the 16 MiB a reply may carry: 2.39 million levels.
  const Case cases[] = {
      {"at the depth bound", Nested(kMaxXmlDepth - 1), ""},
      {"one level deeper", Nested(kMaxXmlDepth), too_deep},
      {"a body's worth of nesting", Nested(2'390'000), too_deep},
      {"deep inside a reply",
       "<RK7QueryResult Status=\"Ok\">" + Nested(kMaxXmlDepth) + "</RK7QueryResult>", too_deep},
      {"at the element bound", Siblings(kMaxXmlElements), ""},
      {"one element more", Siblings(kMaxXmlElements + 1), too_many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder rec;
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "for a handler" : "into a tree");
      auto r = streamed ? ParseXMLInto(c.Doc, rec) : ParseXML(c.Doc);
      if (c.Error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.Error);
    }
  }
  NodePtr root = MustParse(Nested(kMaxXmlDepth - 1));
  EXPECT_EQ(root->Descendants("a").size(), kMaxXmlDepth - 2);
  EXPECT_EQ(root->OutermostDescendants("b").size(), 1u);
}

// What a parse gives, written down: the error, or the elements a handler is given.
std::string Outcome(std::string_view doc) {
  Recorder rec;
  auto r = ParseXMLInto(doc, rec);
  if (!r) return "error: " + r.error().text();
  return fmt::format("{}", fmt::join(rec.Lines, "\n"));
}

// Every document reads the same whatever was parsed before it (parsers are kept and reset
// between documents): after a failure, a stop from inside the parse, a large document, either
// charset, in any order, on any thread, and from inside a handler.
TEST(XmlTest, ADocumentReadsTheSameWhateverWasParsedBefore) {
  const std::string docs[] = {
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r n=\"\xCF\xF0\xE8\"><a x=\"1\"/></r>",
      "<r a=\"1",
      "<r>\n  <a>\n</r>",
      "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><r>&a;</r>",
      Nested(kMaxXmlDepth),
      "<r n=\"Привет\"><b/></r>",
      Siblings(20'000),
      "<r>&nbsp;</r>",
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r n=\"\x98\"/>",
      "",
  };
  const size_t n = std::size(docs);
  std::vector<std::string> first;
  for (const std::string& doc : docs) first.push_back(Outcome(doc));
  EXPECT_EQ(first[0], "<r n=\"При\"\n <a x=\"1\"\n >\n>");
  EXPECT_EQ(first[2], "error: rk7: xml parse: mismatched tag at line 3, column 2");
  EXPECT_EQ(first[3], "error: rk7: xml parse: entity declaration \"a\" is not allowed");
  EXPECT_EQ(first[9], "error: rk7: empty XML document");
  for (size_t i = n; i-- > 0;) {
    SCOPED_TRACE(fmt::format("backwards, document {}", i));
    EXPECT_EQ(Outcome(docs[i]), first[i]);
    EXPECT_EQ(Outcome(docs[i]), first[i]) << "read right after itself";
  }
  std::vector<std::string> other_thread(n);
  std::thread([&] {
    for (size_t i = 0; i < n; ++i) other_thread[(i * 7) % n] = Outcome(docs[(i * 7) % n]);
  }).join();
  EXPECT_EQ(other_thread, first);

  // A handler that reads another document while its own is being read.
  class Nesting : public Recorder {
   public:
    void StartElement(size_t depth, std::string_view name,
                      std::span<const XmlAttr> attrs) override {
      Recorder::StartElement(depth, name, attrs);
      if (name == "a") Inner = Outcome("<inner k=\"v\"/>");
    }
    std::string Inner;
  } nesting;
  auto r = ParseXMLInto("<r><a/><b c=\"d\"/></r>", nesting);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(nesting.Inner, "<inner k=\"v\"\n>");
  EXPECT_THAT(nesting.Lines, ElementsAre("<r", " <a", " >", " <b c=\"d\"", " >", ">"));
}

// A handler is given the elements, attributes and depths the tree holds, in document order;
// the tree of a streamed parse is the root alone.
TEST(XmlTest, AStreamedParseGivesWhatTheTreeHolds) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += fmt::format(" a{}=\"{}\"", i, i);
  many += " A3=\"later\"";
  const std::string cases[] = {
      R"(<RK7QueryResult Status="Ok" CMD="GetOrderList" status="Ok">text<Visit VisitID="1">)"
      R"(<x:Order x:guid="g" OrderSum="1" ordersum="2" Name="a &amp; b &#x41;&lt;"/>)"
      R"(<!-- c --><Order/><?pi x?><![CDATA[t]]><Deep><Deeper k=""/></Deep></Visit>)"
      R"(<VISIT Ключ="Значение"/></RK7QueryResult>)",
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r n=\"\xCF\xF0\xE8\"><\xD1 "
      "\xC0=\"\xB9\"/></r>",
      "<r><many" + many + "/></r>",
      "<alone a=\"1\"/>",
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc);
    Recorder from_tree, streamed;
    NodePtr tree = MustParse(doc);
    ASSERT_NE(tree, nullptr);
    ReplayXML(*tree, from_tree);
    auto root = ParseXMLInto(doc, streamed);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    EXPECT_EQ(streamed.Lines, from_tree.Lines);
    EXPECT_EQ((*root)->Name(), tree->Name());
    ASSERT_EQ((*root)->Attrs().size(), tree->Attrs().size());
    for (size_t i = 0; i < tree->Attrs().size(); ++i) {
      EXPECT_EQ((*root)->Attrs()[i].name(), tree->Attrs()[i].name());
      EXPECT_EQ((*root)->Attrs()[i].value(), tree->Attrs()[i].value());
    }
    EXPECT_TRUE((*root)->Children().begin() == (*root)->Children().end());
    EXPECT_EQ((*root)->Text(), "");
  }
  // The replay (and so the stream) of the first reply, as the tree holds it.
  Recorder rec;
  ASSERT_TRUE(ParseXMLInto(cases[0], rec).has_value());
  EXPECT_THAT(rec.Lines, ElementsAre(R"(<RK7QueryResult status="Ok" cmd="GetOrderList")",
                                     R"( <Visit visitid="1")",
                                     R"(  <Order guid="g" ordersum="2" name="a & b A<")", "  >",
                                     "  <Order", "  >", "  <Deep", R"(   <Deeper k="")", "   >",
                                     "  >", " >", R"( <VISIT ключ="Значение")", " >", ">"));
}

TEST(XmlTest, AttributeHelpers) {
  struct IntCase {
    std::string Doc;
    int64_t Want;
  };
  const IntCase ints[] = {
      {R"(<i Left="" X="12"/>)", 12},
      {R"(<i Left="0" X="12"/>)", 0},
      {R"(<i Left="abc"/>)", 0},
      {R"(<i Left=" -7 " X="1"/>)", -7},
      {R"(<i Left="+5"/>)", 5},
      {R"(<i Left="1.5" X="3"/>)", 3},
      {R"(<i Left="9223372036854775808" X="4"/>)", 4},
      {R"(<i Left="-9223372036854775808"/>)", INT64_MIN},
      {R"(<i X="-"/>)", 0},
  };
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.Doc);
    EXPECT_EQ(intAttrAny(*MustParse(c.Doc), {"Left", "X"}), c.Want);
  }
  NodePtr n = MustParse(R"(<i a="  " b=" v " c=""/>)");
  EXPECT_EQ(strAttrAny(*n, {"a", "B", "c"}), "v");
  EXPECT_EQ(strAttrAny(*n, {"a", "c", "zz"}), "");
  EXPECT_TRUE(hasAttrAny(*n, {"zz", "C"}));
  EXPECT_FALSE(hasAttrAny(*n, {"zz", "yy"}));
  EXPECT_FALSE(hasAttrAny(Node::None(), {"a"}));
}

TEST(XmlTest, Truthiness) {
  for (std::string_view yes : {"1", "yes", " TRUE ", "True", "YES\n"}) {
    EXPECT_TRUE(isTruthy(yes)) << yes;
  }
  for (std::string_view no : {"", "0", "2", "y", "on", "-1", "false", "t"}) {
    EXPECT_FALSE(isTruthy(no)) << no;
  }
  EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(normalizeGuid(" {AB-1}\t"), "{AB-1}");
}

TEST(XmlTest, CharsetReaderAndQuoting) {
  EXPECT_EQ(*charsetReader("", "abc"), "abc");
  EXPECT_EQ(*charsetReader("Utf-8", "\xD0\x9F"), "\xD0\x9F");
  EXPECT_EQ(*charsetReader("Windows-1251", "\xCF"), "П");
  EXPECT_EQ(charsetReader("koi8\"r", "x").error().text(), "rk7: unsupported charset \"koi8\\\"r\"");
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01\xFF"
                      "д"),
            "\"a\\\"b\\\\c\\n\\x01\\xffд\"");
}

}  // namespace
}  // namespace tavrix::rk7
