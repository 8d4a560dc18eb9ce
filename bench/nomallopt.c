/* Preloaded into a build of the program to measure it with the allocator's defaults: its
   mallopt calls do nothing. */
int mallopt(int param, int value) {
  (void)param;
  (void)value;
  return 1;
}
