// ThreadSanitizer suppressions for the ALSA device tests, built into the test
// executable, so that every way of running it (ctest, by hand, CI) has them.
//
// In the paced test ALSA's pulse plugin loads PulseAudio's client library.
// That library is not built with ThreadSanitizer and hands data between its
// threads through lock-free structures of its own, which ThreadSanitizer
// cannot see: it reports races between PulseAudio's own threads on
// PulseAudio's own memory. Only reports with a frame inside that library are
// suppressed. None of our code runs inside it, and it never touches our
// buffers: the file plugin copies them into ALSA's memory first, and every
// other test runs without PulseAudio at all.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libpulsecommon-*.so\n"; }
#endif
