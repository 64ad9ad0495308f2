// Keeps the core library non-empty whatever layers are present.
namespace bcsp_internal {
const char* CoreVersion() { return "0.1.0"; }
}  // namespace bcsp_internal
