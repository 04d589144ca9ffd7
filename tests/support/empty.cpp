// Keeps the test-support library non-empty while it has no helpers of its own.
namespace caravel_testsupport_anchor {
int anchor = 0;
}
