// Feeds arbitrary bytes, cut at arbitrary points, through the agent's decoder of a provider
// connection, and checks it against a plain model: every line feed ends a line; the decoder
// yields each line in order, decoded or refused exactly as decodeProviderMessage decodes or
// refuses it alone; a line longer than the cap stops the decoder, which keeps the lines before
// it and holds nothing more. Every decoded message then goes through the session's book, and
// the rows of every data response survive the agent's own encoding and a second decode.
//
// Input: the first byte gives the number of cut seeds (0-7, its low 3 bits) and the cap (its
// upper 5 bits: 0 for the default cap, else 8 bytes per unit, so 8-248); the seed bytes give
// the piece sizes (1-64, used in turn); the rest is the stream.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "message_decoder.h"
#include "message_encoder.h"
#include "session_book.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The lines the decoder must yield, and whether the cap stops it.
struct Model {
    std::vector<std::string> lines;
    bool overCap = false;
};

Model frame(const std::string& stream, size_t cap) {
    Model m;
    size_t from = 0;
    while (from <= stream.size()) {
        size_t end = stream.find('\n', from);
        size_t length = (end == std::string::npos ? stream.size() : end) - from;
        if (length > cap) {
            m.overCap = true;
            return m;
        }
        if (end == std::string::npos) break;
        m.lines.push_back(stream.substr(from, length));
        from = end + 1;
    }
    return m;
}

// The rows of a data response, encoded by the agent and decoded again, are the same.
void roundTrip(const cpci_agent::ProviderMessage& m) {
    if (m.kind != cpci_agent::ProviderMessage::DataResponse) return;
    std::string line = cpci_agent::encodeDataResponse(m.id, m.group, m.rows);
    check(!line.empty() && line.back() == '\n');
    line.pop_back();
    cpci_agent::ProviderMessage again;
    std::string error;
    bool nul = m.id.find('\0') != std::string::npos || m.group.find('\0') != std::string::npos;
    for (const cpci_agent::Row& row : m.rows) {
        for (const cpci_agent::Value& v : row)
            nul = nul || (v && v->find('\0') != std::string::npos);
    }
    if (nul) return;  // a NUL ends an encoded text, by design
    check(cpci_agent::decodeProviderMessage(line, &again, &error));
    check(again.id == m.id && again.group == m.group && again.rows == m.rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t seeds = data[0] & 7;
    size_t capUnits = data[0] >> 3;
    size_t cap = capUnits == 0 ? cpci_agent::kDefaultMessageCap : capUnits * 8;
    if (size < 1 + seeds) return 0;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < seeds; i++) pieces.push_back(1 + data[1 + i] % 64);
    if (pieces.empty()) pieces.push_back(size);
    const std::string stream(reinterpret_cast<const char*>(data) + 1 + seeds, size - 1 - seeds);

    cpci_agent::MessageDecoder decoder(cap);
    std::vector<cpci_agent::Received> got;
    size_t at = 0, turn = 0;
    while (at < stream.size()) {
        size_t n = pieces[turn++ % pieces.size()];
        if (n > stream.size() - at) n = stream.size() - at;
        bool fed = decoder.feed(stream.data() + at, n);
        check(fed == !decoder.failed());
        check(decoder.partialBytes() <= cap);
        at += n;
        cpci_agent::Received r;
        while (decoder.next(&r)) got.push_back(r);
    }
    Model model = frame(stream, cap);
    check(decoder.failed() == model.overCap && decoder.overCap() == model.overCap);
    check(got.size() == model.lines.size());
    cpci_agent::SessionBook book;
    for (size_t i = 0; i < got.size(); i++) {
        check(got[i].line == model.lines[i]);
        cpci_agent::ProviderMessage alone;
        std::string error;
        bool ok = cpci_agent::decodeProviderMessage(model.lines[i], &alone, &error);
        check(ok == got[i].ok);
        check(ok ? got[i].error.empty() : got[i].error == error && !error.empty());
        if (!ok) continue;
        book.received(got[i].message);
        roundTrip(got[i].message);
    }
    bool unfinished = !model.overCap && decoder.partialBytes() > 0;
    check(decoder.finish() == !(model.overCap || unfinished));
    return 0;
}
