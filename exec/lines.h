/*
 * lines.h: cutting a command's output into lines as it arrives, with a bound on a line's length.
 *
 * Every reader of a command's output goes through a LineSplitter: the table formats, event
 * sources, task output and standard error. The splitter keeps at most the bound of an unfinished
 * line, so a command that never writes a line feed cannot grow the program: a line longer than
 * the bound is reported once, as soon as it goes over it, and its rest up to the next line feed
 * is skipped.
 *
 * The lines come out the same wherever the input is cut. A line handed out is valid only during
 * the call. Threads: one splitter per reader.
 */
#ifndef CPCI_EXEC_LINES_H_
#define CPCI_EXEC_LINES_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace cpci_exec {

// The default bound of a line (max_line): 1 MiB.
constexpr std::size_t kDefaultMaxLine = 1u << 20;

class LineSplitter {
  public:
    // Lines up to `maxLine` bytes (without the line feed) are handed out; longer ones are not.
    explicit LineSplitter(std::size_t maxLine = kDefaultMaxLine) : max_(maxLine) {}

    // Takes the next piece of input: calls line(std::string_view) for each complete line,
    // without its line feed, and tooLong() once for each line over the bound, in the order of
    // the input. Cannot fail.
    template <typename Line, typename TooLong>
    void feed(const char* data, std::size_t length, Line&& line, TooLong&& tooLong) {
        std::string_view in(data, length);
        std::size_t start = 0;
        while (start < length) {
            std::size_t nl = in.find('\n', start);
            std::size_t end = nl == std::string_view::npos ? length : nl;
            if (skipping_) {
                skipping_ = nl == std::string_view::npos;
            } else if (carry_.size() + (end - start) > max_) {
                carry_.clear();
                skipping_ = nl == std::string_view::npos;
                tooLong();
            } else if (nl == std::string_view::npos) {
                carry_.append(in.substr(start));
            } else if (carry_.empty()) {
                line(in.substr(start, nl - start));
            } else {
                carry_.append(in.substr(start, nl - start));
                line(std::string_view(carry_));
                carry_.clear();
            }
            start = end + 1;
        }
    }

    // Ends the input: a last line without a line feed is handed out too. The splitter can then
    // take new input. Cannot fail.
    template <typename Line>
    void finish(Line&& line) {
        if (!carry_.empty()) line(std::string_view(carry_));
        carry_.clear();
        skipping_ = false;
    }

    // Whether an unfinished line is held (or being skipped).
    bool pending() const { return !carry_.empty() || skipping_; }

    std::size_t maxLine() const { return max_; }

  private:
    std::string carry_;  // the start of a line not yet complete, at most max_ bytes
    std::size_t max_;
    bool skipping_ = false;  // inside a line that went over the bound
};

}  // namespace cpci_exec

#endif  // CPCI_EXEC_LINES_H_
