// SPDX-License-Identifier: ISC
// Built into every binary of the sanitizer build. The options live in the
// binaries rather than in the environment because the tests hand the launcher
// an exact environment of their own, which must not change.
extern "C" {

const char *__asan_default_options() {
  return "halt_on_error=1:detect_leaks=1:exitcode=86:detect_stack_use_after_return=1:print_suppressions=0";
}

const char *__ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:exitcode=87"; }

// What the launcher keeps on purpose until the process ends and holds in no
// variable once its stage is done: these are not leaks.
const char *__lsan_default_suppressions() {
  return
      // the child environment and the application argument list, handed to
      // the application and never released
      "leak:buildChildEnvironment\n"
      "leak:buildApplicationArguments\n"
      // Not the project's: OpenSSL's global state, which it keeps until the
      // process ends (an application's XS module loads it), and what Perl's
      // own allocator holds for a thread that ended the process by exit, as
      // it holds it under perl.
      "leak:libcrypto.so\n"
      "leak:Perl_safesysmalloc\n"
      "leak:Perl_safesysrealloc\n"
      "leak:Perl_safesyscalloc\n";
}
}
