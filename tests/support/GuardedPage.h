// A page of memory followed by an inaccessible one, for tests of scans that read whole blocks:
// a text placed at the end of the page ends right before the bytes that any read past its
// terminator would fault on.
#ifndef TESTS_SUPPORT_GUARDED_PAGE_H_
#define TESTS_SUPPORT_GUARDED_PAGE_H_

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace test_support {

class GuardedPage {
  public:
    GuardedPage() : size_(sysconf(_SC_PAGESIZE)) {
        void* area =
            mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return;
        area_ = static_cast<char*>(area);
        ok_ = mprotect(area_ + size_, size_, PROT_NONE) == 0;
    }
    ~GuardedPage() {
        if (area_ != nullptr) munmap(area_, 2 * size_);
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // False when the pages could not be set up.
    bool ok() const { return ok_; }
    // Copies `text` and its NUL so that the NUL is the page's last byte; returns the copy, which
    // stays valid until the next call.
    char* atEnd(const std::string& text) {
        char* at = area_ + size_ - (text.size() + 1);
        memcpy(at, text.c_str(), text.size() + 1);
        return at;
    }

  private:
    long size_;
    char* area_ = nullptr;
    bool ok_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_GUARDED_PAGE_H_
