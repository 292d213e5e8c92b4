/* GCC's -fsanitize-coverage=trace-cmp also reports floating-point comparisons, which the
   libFuzzer runtime does not take; they carry no useful guidance, so they are dropped. */
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
