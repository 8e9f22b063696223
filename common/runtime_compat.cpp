// What the modules would otherwise take from the C library and the C++
// runtime under symbol versions newer than manylinux_2_28 systems have. Each
// module carries its own copy, kept local to it by exports.map, so a wheel
// built on a newer system still loads on those.
#include <new>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace std {

// Standard containers call this when an allocation size overflows; the C++
// runtime exports it only from GLIBCXX_3.4.29 on.
void __throw_bad_array_new_length() { throw bad_array_new_length(); }

}  // namespace std

// The stat family is exported under GLIBC_2.33 since glibc 2.33 (before, the
// headers called __xstat and friends). These are the same system calls, on
// the kernel's struct stat, which is the C library's struct stat here. Kept
// out of <sys/stat.h>, whose declarations of these names differ by system.
#if defined(__linux__) && defined(__LP64__) && defined(SYS_newfstatat) && defined(SYS_fstat)
struct stat;
extern "C" {
int fstatat64(int dirfd, const char* path, struct stat* buf, int flags) {
  return static_cast<int>(syscall(SYS_newfstatat, dirfd, path, buf, flags));
}
int fstat64(int fd, struct stat* buf) { return static_cast<int>(syscall(SYS_fstat, fd, buf)); }
int stat64(const char* path, struct stat* buf) { return fstatat64(AT_FDCWD, path, buf, 0); }
int lstat64(const char* path, struct stat* buf) { return fstatat64(AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW); }
}
#endif
