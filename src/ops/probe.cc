#include "ops/probe.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/money.h"
#include "base/text.h"
#include "base/time.h"
#include "rk7/client.h"
#include "rk7/commands.h"
#include "rk7/errors.h"
#include "rk7/order.h"
#include "rk7/pin.h"
#include "rk7/refdata.h"
#include "rk7/request.h"

namespace tavrix::ops {
namespace {

constexpr size_t kAttrValueCut = 48;

const char* YesNo(bool b) { return b ? "true" : "false"; }

void Heading(std::FILE* out, std::string_view title) { fmt::print(out, "\n== {} ==\n", title); }

// True when RK7 refused a command because it knows no employee with a code it was given.
bool EmployeeNotFound(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const rk7::Error*>(e->detail());
        d != nullptr && text::AsciiLower(d->Msg).find("employee not found") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// "[k1:v1 k2:v2]" in name order.
std::string PropsText(const std::map<std::string, std::string>& props) {
  std::string s = "[";
  for (const auto& [k, v] : props) {
    if (s.size() > 1) s += ' ';
    s += k + ":" + v;
  }
  return s + "]";
}

// Whole seconds of `d`, halves away from zero.
std::chrono::seconds RoundToSeconds(Duration d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t ns = d.count();
  int64_t s = ns / kSecond;
  int64_t rem = ns % kSecond;
  if (rem >= kSecond / 2) ++s;
  if (rem <= -kSecond / 2) --s;
  return std::chrono::seconds(s);
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// The instant of a local wall-clock time written exactly as "YYYY-MM-DDThh:mm:ss".
std::optional<SysTime> ParseLocalWallClock(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &mo) || !Digits(s, 8, 2, &d) ||
      !Digits(s, 11, 2, &h) || !Digits(s, 14, 2, &mi) || !Digits(s, 17, 2, &se)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;  // let the zone rules decide
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// What the probe prints about one GetOrder reply.
void dumpOrderDiagnostics(std::FILE* out, const rk7::Node& root) {
  const rk7::Node& order = root.Child("Order");
  if (!order.Exists()) {
    fmt::print(out, "    (no <Order> body in result)\n");
    return;
  }
  fmt::print(out, "    Order attrs: {}\n", attrDump(order));
  const rk7::Node& props = order.Child("ExternalProps");
  if (props.Exists()) {
    fmt::print(out, "    ExternalProps: ");
    for (const rk7::Node& p : props.Children()) fmt::print(out, "<{} {}> ", p.Name(), attrDump(p));
    fmt::print(out, "\n");
  } else {
    fmt::print(out, "    ExternalProps: (absent)\n");
  }
  const auto pays = order.Descendants("Pay");
  fmt::print(out, "    <Pay> nodes: {}\n", pays.size());
  for (size_t i = 0; i < pays.size() && i < 3; ++i) {
    fmt::print(out, "      Pay attrs: {}\n", attrDump(*pays[i]));
  }
  fmt::print(out, "    <PrintCheck> nodes: {}\n", order.Descendants("PrintCheck").size());
  const rk7::Order parsed = rk7::OrderFromNode(root);
  fmt::print(out,
             "    parsed: closed={} deleted={} orderSum={} unpaidSum={} paidSum={} dishes={} "
             "payments={}\n",
             YesNo(parsed.Closed), YesNo(parsed.Deleted), Rubles(parsed.OrderSum),
             Rubles(parsed.UnpaidSum), Rubles(parsed.PaidSum), parsed.Dishes.size(),
             parsed.Payments.size());
}

class Prober {
 public:
  Prober(std::FILE* out, Clock& clock, const ProbeFlags& f)
      : out_(out),
        clock_(clock),
        f_(f),
        deadline_(clock, kProbeDeadline),
        st_(deadline_.token()),
        pinner_(rk7::NewPinner("")),
        client_(rk7::NewClient(f.host, f.port, f.login, f.password, pinner_, kProbeExchangeLimit)) {
  }

  // The pin tavrix.yaml holds, to set against the certificate seen; empty: none to compare.
  void ComparePin(std::string pin) { pin_ = std::move(pin); }

  // Runs every section, then prints the summary line (also after a failure).
  Status Run() {
    Status st = Sections();
    std::string line = fmt::format("RK7 {}:{} as {}", f_.host, f_.port, f_.login);
    if (!server_.empty()) line += fmt::format(" (server {})", server_);
    line += fmt::format(": {} of {} findings ok", findings_ok_, findings_ok_ + not_ok_.size());
    if (!not_ok_.empty()) {
      line += "; not ok:";
      for (const std::string& n : not_ok_) line += " [" + n + "]";
    }
    line +=
        st ? (f_.write ? "; write cycle done" : "; read-only") : "; stopped: " + st.error().text();
    fmt::print(out_, "\nsummary: {}\n", line);
    return st;
  }

 private:
  void Finding(std::string_view name, bool ok, std::string_view if_ok, std::string_view if_not) {
    fmt::print(out_, "  FINDING [{}]: {}\n", name, ok ? if_ok : if_not);
    if (ok) {
      ++findings_ok_;
    } else {
      not_ok_.emplace_back(name);
    }
  }

  // After RK7 refused an employee code: the codes it lists, and the flag that takes one.
  void ListEmployees(std::string_view flag, std::string_view given) {
    auto employees = rk7::GetEmployees(st_, *client_);
    if (!employees) {
      fmt::print(out_, "  RK7 knows no employee {}; its employee list cannot be read: {}\n", given,
                 employees.error());
      return;
    }
    std::string codes;
    for (const rk7::Employee& e : *employees) {
      if (!codes.empty()) codes += ", ";
      codes += fmt::format("{} {}", e.Code, text::QuoteText(e.Name));
    }
    fmt::print(out_, "  RK7 knows no employee {} (--{}); the employee codes it lists: {}\n", given,
               flag, codes.empty() ? std::string("none") : codes);
    fmt::print(out_, "  re-run with --{} <code>\n", flag);
  }

  Status Sections() {
    TAVRIX_RETURN_IF_ERROR(Identity());
    TAVRIX_RETURN_IF_ERROR(OpenOrders());
    TAVRIX_RETURN_IF_ERROR(FinishedOrders());
    TAVRIX_RETURN_IF_ERROR(HallsAndTables());
    if (!f_.write) {
      Heading(out_, "done (read-only)");
      fmt::print(out_,
                 "  re-run with --write to verify CreateOrder -> ExternalProps stamp -> readback "
                 "-> VoidOrder\n");
      return Ok();
    }
    TAVRIX_RETURN_IF_ERROR(WriteCycle());
    Heading(out_, "done");
    return Ok();
  }

  Status Identity() {
    Heading(out_, "1. GetSystemInfo (identity / TLS / clock)");
    auto info = rk7::GetSystemInfo(st_, *client_);
    if (!info) return Fail(Wrapf(info.error(), "GetSystemInfo failed: {}", info.error()));
    fmt::print(out_, "  server={} net={} restCode={} shift={}\n", info->ServerVersion,
               info->NetName, info->RestCode, info->ShiftDate);
    server_ = info->ServerVersion;
    fmt::print(out_, "  TLS cert SHA-256 (TOFU): {}\n", pinner_->Captured());
    if (!pin_.empty()) {
      const bool same = rk7::normalizeFingerprint(pin_) == pinner_->Captured();
      Finding("certificate pin", same, "the certificate is the one pinned in tavrix.yaml",
              "the certificate is NOT the one pinned in tavrix.yaml — if it was replaced, run "
              "`tavrix.exe set-rk7-creds --repin`");
    }
    // The reply root's own DateTime is the server's clock at answering time.
    auto raw = client_->Do(st_, R"(<RK7Query><RK7CMD CMD="GetSystemInfo"/></RK7Query>)");
    if (raw) {
      const std::string_view when = (*raw)->Attr("DateTime");
      if (!when.empty()) {
        const std::string skew = clockSkew(when, clock_.Now());
        if (!skew.empty()) fmt::print(out_, "  server clock skew vs local: {}\n", skew);
      }
    }
    return Ok();
  }

  Status OpenOrders() {
    Heading(out_, "2. GetOrderList onlyOpened=1 (Visit/Orders/Order rows, guid, ExternalID)");
    auto rows = rk7::GetOrderList(st_, *client_, true);
    if (!rows) return Fail(Wrapf(rows.error(), "GetOrderList onlyOpened failed: {}", rows.error()));
    fmt::print(out_, "  open orders: {}\n", rows->size());
    for (size_t i = 0; i < rows->size() && i < 3; ++i) {
      const rk7::OrderSummary& o = (*rows)[i];
      fmt::print(out_,
                 "  order name={} visit={} ident={} guid={} table={}/{} finished={} bill={} "
                 "stamps={}\n",
                 o.OrderName, o.Visit, o.OrderIdent, o.Guid, o.TableIdent, o.TableCode,
                 YesNo(o.Finished), YesNo(o.Bill), PropsText(o.ExternalProps));
    }
    return Ok();
  }

  Status FinishedOrders() {
    Heading(out_, "3. GetOrderList (all) + finished-order detail (closed attrs / <Pay> shape)");
    auto rows = rk7::GetOrderList(st_, *client_, false);
    if (!rows) return Fail(Wrapf(rows.error(), "GetOrderList failed: {}", rows.error()));
    fmt::print(out_, "  current-shift orders: {}\n", rows->size());
    int shown = 0;
    for (const rk7::OrderSummary& o : *rows) {
      if (!o.Finished) continue;
      if (shown++ == 2) break;
      fmt::print(out_, "  finished row: name={} visit={} ident={} sum={}\n", o.OrderName, o.Visit,
                 o.OrderIdent, Rubles(o.OrderSum));
      auto root = GetOrderByVisit(o.Visit, o.OrderIdent);
      if (!root) {
        fmt::print(out_, "    GetOrder failed: {}\n", root.error());
        continue;
      }
      dumpOrderDiagnostics(out_, **root);
    }
    if (shown == 0) {
      fmt::print(out_,
                 "  (no finished orders this shift — close a PAID one on the cash station to "
                 "verify <Pay> attrs)\n");
    }
    return Ok();
  }

  // GetOrder as a hand-written request, the values escaped as attribute values.
  Result<rk7::NodePtr> GetOrderByVisit(std::string_view visit, std::string_view ident) {
    TAVRIX_ASSIGN_OR_RETURN(std::string v, escapeAttr(visit));
    TAVRIX_ASSIGN_OR_RETURN(std::string i, escapeAttr(ident));
    return client_->Do(st_, fmt::format(R"(<RK7Query><RK7CMD CMD="GetOrder"><Order visit="{}" )"
                                        R"(orderIdent="{}"/></RK7CMD></RK7Query>)",
                                        v, i));
  }
  Result<rk7::NodePtr> GetOrderByGuidRaw(std::string_view guid) {
    TAVRIX_ASSIGN_OR_RETURN(std::string g, escapeAttr(guid));
    return client_->Do(
        st_, fmt::format(
                 R"(<RK7Query><RK7CMD CMD="GetOrder"><Order guid="{}"/></RK7CMD></RK7Query>)", g));
  }

  Status HallsAndTables() {
    Heading(out_, "4. GetRefData HallPlans + Tables (MainParentIdent hall linkage)");
    auto halls = rk7::GetHallPlans(st_, *client_);
    if (!halls) {
      return Fail(Wrapf(halls.error(), "GetRefData HallPlans failed: {}", halls.error()));
    }
    fmt::print(out_, "  halls: {}", halls->size());
    size_t placed = 0;
    for (const rk7::HallPlan& h : *halls) {
      fmt::print(out_, "  [{}/{} {} {}x{}, {} placed]", h.Hall.Ident, h.Hall.Code,
                 text::QuoteText(h.Hall.Name), h.Hall.Width, h.Hall.Height, h.Placements.size());
      placed += h.Placements.size();
    }
    fmt::print(out_, "\n");
    for (const rk7::HallPlan& h : *halls) {
      for (const rk7::TablePlacement& p : h.Placements) {
        fmt::print(out_, "  placement hall={} table={} at {},{}\n", h.Hall.Ident, p.Ident, p.X,
                   p.Y);
      }
    }
    Finding("floor-plan geometry", placed > 0,
            "the hall plans carry per-table offsets — the imported plan renders as drawn on the "
            "till",
            "no placements on any hall plan — tables import unplaced and the partner arranges "
            "them once");

    auto tables = rk7::GetTablesWithParents(st_, *client_);
    if (!tables) {
      return Fail(Wrapf(tables.error(), "GetTablesWithParents failed: {}", tables.error()));
    }
    size_t with_parent = 0, matched = 0;
    for (const rk7::RefItem& t : *tables) {
      if (t.MainParentIdent.empty()) continue;
      ++with_parent;
      const bool hall = std::any_of(halls->begin(), halls->end(), [&](const rk7::HallPlan& h) {
        return h.Hall.Ident == t.MainParentIdent;
      });
      if (hall) ++matched;
    }
    fmt::print(out_, "  tables: {}, with MainParentIdent: {}, parent matches a hall: {}\n",
               tables->size(), with_parent, matched);
    for (size_t i = 0; i < tables->size() && i < 5; ++i) {
      const rk7::RefItem& t = (*tables)[i];
      fmt::print(out_, "  table ident={} code={} name={} parent={}\n", t.Ident, t.Code,
                 text::QuoteText(t.Name), t.MainParentIdent);
    }
    if (tables->size() > 5) fmt::print(out_, "  ... ({} more)\n", tables->size() - 5);
    Finding("MainParentIdent", with_parent > 0 && matched == with_parent,
            "extended PropMask accepted AND parents match halls — nested SYNC_TABLES grouping "
            "works",
            "parents missing/unmatched — SYNC_TABLES will use the fallback hall (works, but "
            "verify hall assignment in the partner UI)");
    if (!tables->empty()) first_table_ = tables->front();
    return Ok();
  }

  Status WriteCycle() {
    Heading(out_, "5. WRITE cycle: CreateOrder -> stamp -> readback -> VoidOrder");
    std::string ident = f_.table_ident, code = f_.table_code;
    if (ident.empty()) {
      if (!first_table_) {
        return Failf("no table available for the write cycle (pass --table-ident/--table-code)");
      }
      ident = first_table_->Ident;
      code = first_table_->Code;
    }
    fmt::print(out_, "  using table ident={} code={} station={} creator={}\n", ident, code,
               f_.station, f_.creator);
    auto created = rk7::CreateOrder(st_, *client_,
                                    {.TableIdent = ident,
                                     .TableCode = code,
                                     .StationCode = f_.station,
                                     .CreatorCode = f_.creator,
                                     .Guests = 2});
    if (!created) {
      if (EmployeeNotFound(created.error())) ListEmployees("creator", f_.creator);
      return Fail(Wrapf(created.error(), "CreateOrder failed: {}", created.error()));
    }
    fmt::print(out_, "  created: guid={} visit={} orderIdent={} name={}\n", created->Guid,
               created->Visit, created->OrderIdent, created->OrderName);

    const std::string ref = fmt::format(
        "probe-{}",
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    const std::map<std::string, std::string> stamp = {{std::string(rk7::kReservationCode), "PROBE"},
                                                      {std::string(rk7::kPosReserveRef), ref}};
    if (auto st = rk7::UpdateOrderExternalProps(st_, *client_, created->Guid, f_.station, stamp);
        !st) {
      fmt::print(out_, "  UpdateOrder(ExternalProps) FAILED: {}\n", st.error());
    } else {
      fmt::print(out_, "  UpdateOrder(ExternalProps): accepted\n");
    }

    auto root = GetOrderByGuidRaw(created->Guid);
    if (!root) {
      fmt::print(out_, "  GetOrder readback failed: {}\n", root.error());
    } else {
      dumpOrderDiagnostics(out_, **root);
      const rk7::Order back = rk7::OrderFromNode(**root);
      Finding(
          "ExternalProps stamp", back.PosReserveRef() == ref,
          fmt::format("posReserveRef {} echoed back — recovery key VERIFIED", text::QuoteText(ref)),
          fmt::format("stamp NOT echoed (want {}, got {}) — UpdateOrder shape needs adjustment",
                      text::QuoteText(ref), text::QuoteText(back.PosReserveRef())));
      Finding("fresh order not closed", !back.Closed, "open empty order parses as not-closed",
              "open order wrongly parses as CLOSED — heuristic must be fixed");
    }

    if (auto st = rk7::VoidOrder(st_, *client_, created->Visit, created->OrderIdent, f_.station,
                                 f_.manager, f_.reason);
        !st) {
      if (EmployeeNotFound(st.error())) ListEmployees("manager", f_.manager);
      return Fail(Wrapf(st.error(),
                        "VoidOrder cleanup FAILED — remove test order {} (visit {}) "
                        "manually: {}",
                        created->OrderName, created->Visit, st.error()));
    }
    fmt::print(out_, "  VoidOrder: OK (test order removed)\n");

    auto after = rk7::GetOrderByGuid(st_, *client_, created->Guid);
    if (!after) {
      fmt::print(out_, "  post-void GetOrder fails (also acceptable): {}\n", after.error());
    } else {
      Finding("void marks deleted", after->Deleted,
              "voided order stays fetchable with deleted=1 — GONE detection works",
              "voided order NOT marked deleted — GONE detection broken");
    }
    return Ok();
  }

  std::FILE* out_;
  Clock& clock_;
  const ProbeFlags& f_;
  Deadline deadline_;
  std::stop_token st_;
  std::shared_ptr<rk7::Pinner> pinner_;
  std::shared_ptr<rk7::Client> client_;
  std::optional<rk7::RefItem> first_table_;  // of section 4, for the write cycle
  std::string pin_;                          // tavrix.yaml's, when probing the installation
  std::string server_;                       // RK7's version, once known
  size_t findings_ok_ = 0;
  std::vector<std::string> not_ok_;  // the topics of the findings that were not ok
};

}  // namespace

std::string attrDump(const rk7::Node& node) {
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  for (const rk7::XmlAttr& a : node.Attrs()) attrs.emplace_back(a.name(), a.value());
  std::sort(attrs.begin(), attrs.end());
  std::string s;
  for (const auto& [name, value] : attrs) {
    if (!s.empty()) s += ' ';
    std::string v(value);
    if (v.size() > kAttrValueCut) v = std::string(text::TruncateUtf8(v, kAttrValueCut)) + "...";
    s += fmt::format("{}={}", name, text::QuoteText(v));
  }
  return s;
}

Result<std::string> escapeAttr(std::string_view s) {
  std::string out;
  TAVRIX_RETURN_IF_ERROR(rk7::AppendAttrEscaped(out, s));
  return out;
}

std::string clockSkew(std::string_view serverWallClock, SysTime localNow) {
  const std::optional<SysTime> server = ParseLocalWallClock(serverWallClock);
  if (!server) return "";
  return FormatDuration(RoundToSeconds(localNow - *server));
}

void AddProbeFlags(CLI::App& app, ProbeFlags* f) {
  // Any RK7 flag means the connection comes from the flags alone.
  app.add_option_function<std::string>(
         "--rk7-host",
         [f](const std::string& v) {
           f->host = v;
           f->rk7_given = true;
         },
         "RK7 cash server (midserv) host")
      ->default_str(f->host);
  app.add_option_function<int>(
         "--rk7-port",
         [f](int v) {
           f->port = v;
           f->rk7_given = true;
         },
         "RK7 cash server XML port")
      ->default_str(std::to_string(f->port));
  app.add_option_function<std::string>(
      "--rk7-login",
      [f](const std::string& v) {
        f->login = v;
        f->rk7_given = true;
      },
      "RK7 employee login");
  app.add_option_function<std::string>(
      "--rk7-password",
      [f](const std::string& v) {
        f->password = v;
        f->rk7_given = true;
      },
      "RK7 employee password");
  app.add_flag("--write", f->write,
               "run the CreateOrder->stamp->readback->VoidOrder cycle (creates and voids ONE "
               "empty test order)");
  app.add_option("--station", f->station, "station code for writes")->capture_default_str();
  app.add_option("--creator", f->creator, "creator employee code for writes")
      ->capture_default_str();
  app.add_option("--manager", f->manager, "manager code for VoidOrder")->capture_default_str();
  app.add_option("--reason", f->reason, "delete reason code for VoidOrder")->capture_default_str();
  app.add_option("--table-ident", f->table_ident,
                 "table ident for the write cycle (default: first Tables item)");
  app.add_option("--table-code", f->table_code, "table code for the write cycle");
}

Status probe(std::span<const std::string> args, std::FILE* out, Clock* clock,
             const VerbEnv* installation) {
  ProbeFlags f;
  auto app = NewVerbFlags("probe", kProbeAbout);
  AddProbeFlags(*app, &f);
  TAVRIX_RETURN_IF_ERROR(ParseVerbFlags(*app, args, out, out));
  return probe(f, out, installation, clock);
}

Status probe(const ProbeFlags& flags, std::FILE* out, const VerbEnv* installation, Clock* clock) {
  ProbeFlags f = flags;
  std::string pin;
  if (!f.rk7_given && installation != nullptr) {
    // The enrolled installation's connection, exactly as the agent makes it.
    config::BootstrapLoad load = config::LoadBootstrap(installation->exe_dir);
    if (!load.Status) {
      return Fail(Wrapf(load.Status.error(),
                        "no RK7 flags and no readable {} here ({}) — pass --rk7-host, "
                        "--rk7-login and --rk7-password, or run `tavrix.exe enroll` first",
                        config::kBootstrapFileName, load.Status.error()));
    }
    auto secrets = SecretStore(*installation).Load();
    if (!secrets) {
      return Fail(Wrapf(secrets.error(),
                        "no RK7 flags and the stored RK7 login cannot be read ({}) — pass "
                        "--rk7-login and --rk7-password, or run `tavrix.exe enroll` first",
                        secrets.error()));
    }
    f.host = load.Bootstrap.RK7.Host;
    f.port = load.Bootstrap.RK7.Port;
    f.login = secrets->RK7Login;
    f.password = secrets->RK7Password;
    pin = load.Bootstrap.RK7.TLSFingerprint;
    fmt::print(out, "Probing the enrolled installation's RK7 at {}:{} as {} (from {} and {})\n",
               f.host, f.port, f.login, config::kBootstrapFileName, config::kSecretsFileName);
  }
  if (f.login.empty()) return Failf("--rk7-login is required");

  Prober prober(out, clock != nullptr ? *clock : SystemClock(), f);
  prober.ComparePin(pin);
  Status st = prober.Run();
  std::fflush(out);
  return st;
}

}  // namespace tavrix::ops
