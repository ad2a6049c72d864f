// The framing of one provider connection: lines cut at each line feed, held to the cap.
#include "message_decoder.h"

#include <cstring>
#include <utility>

namespace cpci_agent {

MessageDecoder::MessageDecoder(std::size_t cap, const DecodeOptions& options)
    : cap_(cap > 0 ? cap : 1), options_(options) {}

void MessageDecoder::setCap(std::size_t cap) {
    cap_ = cap > 0 ? cap : 1;
}

void MessageDecoder::fail(const std::string& reason) {
    failed_ = true;
    reason_ = reason;
    std::string().swap(partial_);
}

void MessageDecoder::take(std::string line) {
    Received entry;
    entry.ok = decodeProviderMessage(line, &entry.message, &entry.error, options_);
    entry.line = std::move(line);
    ready_.push_back(std::move(entry));
}

bool MessageDecoder::feed(const char* data, std::size_t size) {
    if (failed_ || finished_) return !failed_;
    const char* end = data + size;
    while (data < end) {
        const char* newline =
            static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
        std::size_t piece = static_cast<std::size_t>((newline != nullptr ? newline : end) - data);
        // The cap counts the bytes of the line without its line feed, kept or arriving.
        if (partial_.size() > cap_ || piece > cap_ - partial_.size()) {
            overCap_ = true;
            fail("a message longer than " + std::to_string(cap_) +
                 " bytes (the cap): the connection is closed");
            return false;
        }
        partial_.append(data, piece);
        data += piece;
        if (newline == nullptr) break;
        data++;  // the line feed
        take(std::move(partial_));
        partial_.clear();
    }
    return true;
}

bool MessageDecoder::finish() {
    if (!failed_ && !finished_ && !partial_.empty()) {
        fail("the provider closed the connection in the middle of a message");
    }
    finished_ = true;
    return !failed_;
}

bool MessageDecoder::next(Received* out) {
    if (ready_.empty()) return false;
    *out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace cpci_agent
