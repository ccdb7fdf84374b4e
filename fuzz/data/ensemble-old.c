/* The functions share a static table and a counter; run calls step or fill through the hooks
   table, then adds sum. */
static int table[64];
int counter;
int step(int x) { return x * 3 + counter++; }
int fill(int n) { for (int i = 0; i < 64; ++i) table[i] = step(i + n); return table[n & 63]; }
int sum(void) { int s = 0; for (int i = 0; i < 64; ++i) s += table[i]; return s; }
int (*hooks[3])(int) = {step, fill, 0};
const char *name(void) { return "ensemble fixture"; }
int run(int n) { return hooks[n % 2](n) + sum(); }
