// The shared library's own translation unit; the exports themselves live in the host layer
// of the core, which is linked in whole.
