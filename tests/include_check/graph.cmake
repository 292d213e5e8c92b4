# Two units in order, the lower one reaching up: it declares the higher one and includes it.
set(TAVRIX_GRAPH_UNITS low;high)
set(TAVRIX_GRAPH_low_DIR src/low)
set(TAVRIX_GRAPH_low_DEPS tavrix_high)
set(TAVRIX_GRAPH_low_TEST_DEPS )
set(TAVRIX_GRAPH_high_DIR src/high)
set(TAVRIX_GRAPH_high_DEPS tavrix_low)
set(TAVRIX_GRAPH_high_TEST_DEPS )
