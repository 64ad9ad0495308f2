/* Started once at configure time through the build's Wine wrapper: whether Wine can run this
 * build's programs here (a 32-bit one needs wine32). */
int main(void) { return 0; }
