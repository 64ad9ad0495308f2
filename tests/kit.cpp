// Keeps the test-kit libraries non-empty whichever fixtures exist.
namespace bcsp_testkit {
int KitPresent() { return 1; }
}  // namespace bcsp_testkit
