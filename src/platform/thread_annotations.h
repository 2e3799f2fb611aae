// Clang's thread-safety annotations, for -Wthread-safety: which mutex or thread role guards a
// member, which a function must hold or takes. Other compilers see nothing (each expands to
// nothing there), and a name another header has defined already is left as that header has it.
#pragma once

#if defined(__clang__)
#define QEN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QEN_THREAD_ANNOTATION(x)
#endif

// A class whose objects are a lock (a mutex) or a thread role.
#ifndef CAPABILITY
#define CAPABILITY(x) QEN_THREAD_ANNOTATION(capability(x))
#endif

// A class whose objects hold a lock from their construction to their destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QEN_THREAD_ANNOTATION(scoped_lockable)
#endif

// A member read and written only while the lock `x` is held, or only by the thread in role `x`.
#ifndef GUARDED_BY
#define GUARDED_BY(x) QEN_THREAD_ANNOTATION(guarded_by(x))
#endif

// A function called only while the locks named are held, or on the thread in the roles named.
#ifndef REQUIRES
#define REQUIRES(...) QEN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

// A function that takes the locks named (none named: its own object) and returns holding them.
#ifndef ACQUIRE
#define ACQUIRE(...) QEN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

// A function that gives back the locks named (none named: its own object).
#ifndef RELEASE
#define RELEASE(...) QEN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

// A function called only while the locks named are not held (it takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) QEN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// A function that returns only where the calling thread holds `x`; the analysis takes it as held
// from there to the end of the caller's scope.
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) QEN_THREAD_ANNOTATION(assert_capability(x))
#endif

namespace qen {

// A part that one thread plays for an object (the thread that feeds it, the thread it runs), as
// the analysis follows it: a member GUARDED_BY a role is touched only where that role is held, and
// a thread takes its role where it enters the object (Assume() at the top of a public call or of
// its thread's main function). No lock, nothing at run time: only what the compiler checks.
class CAPABILITY("role") ThreadRole {
 public:
  // From here to the end of the calling scope, the calling thread plays this role.
  void Assume() const ASSERT_CAPABILITY(this) {}
};

}  // namespace qen
