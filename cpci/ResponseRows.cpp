/*
 * Grows a response row by row from malloc'ed memory and reports exhaustion through return values.
 * addValue always works on the last row and opens one if none exists; addRow trims the previous
 * row before linking the new one, which leaves finish to trim the final row.
 */
#include "ResponseRows.h"

#include <stdlib.h>
#include <string.h>

namespace {

const int ROWS_PER_CHUNK = 1024;
const size_t TEXT_BLOCK_SIZE = 64 * 1024;
const int FIRST_VALUE_ROOM = 16;

// What every empty value points to. Writable, as the record's texts are; nothing writes it.
char emptyText[1] = {'\0'};

}  // namespace

struct ResponseRows::Chunk {
    Chunk* next;
    int used;
    cpResponseRow rows[ROWS_PER_CHUNK];
};

// Allocated with more room than declared: data is the start of size bytes that run past the end of
// the struct.
struct ResponseRows::TextBlock {
    TextBlock* next;
    size_t size;  // bytes of `data`
    size_t used;
    char data[1];
};

ResponseRows::ResponseRows()
    : chunks(nullptr), texts(nullptr), first(nullptr), last(nullptr), lastRoom(0), rows(0) {}

ResponseRows::~ResponseRows() {
    // Value arrays must go first, because the rows that point to them live inside the chunks freed
    // next.
    for (cpResponseRow* row = first; row != nullptr; row = row->next) free(row->values);
    while (chunks != nullptr) {
        Chunk* next = chunks->next;
        free(chunks);
        chunks = next;
    }
    while (texts != nullptr) {
        TextBlock* next = texts->next;
        free(texts);
        texts = next;
    }
}

cpResponseRow* ResponseRows::newRow() {
    if (chunks == nullptr || chunks->used == ROWS_PER_CHUNK) {
        Chunk* chunk = static_cast<Chunk*>(malloc(sizeof(Chunk)));
        if (chunk == nullptr) return nullptr;
        chunk->next = chunks;
        chunk->used = 0;
        chunks = chunk;
    }
    // malloc leaves chunk memory uninitialised, so each row is cleared as it is handed out;
    // addValue relies on values being null and valueCount being 0.
    cpResponseRow* row = &chunks->rows[chunks->used++];
    *row = cpResponseRow{};
    return row;
}

// Room for 17 values has grown to 32, so trimming gives back 15 pointers. lastRoom follows the
// count, which makes a later addValue grow the array again.
void ResponseRows::trimLast() {
    if (last == nullptr || last->values == nullptr || lastRoom == last->valueCount) return;
    void* trimmed = realloc(last->values, sizeof(char*) * (size_t)last->valueCount);
    if (trimmed != nullptr) last->values = static_cast<char**>(trimmed);
    lastRoom = last->valueCount;
}

bool ResponseRows::addRow() {
    // Obtained before anything is trimmed or linked, so a failure leaves the list as it was.
    cpResponseRow* row = newRow();
    if (row == nullptr) return false;
    trimLast();
    if (last != nullptr) {
        last->next = row;
    } else {
        first = row;
    }
    last = row;
    lastRoom = 0;
    ++rows;
    return true;
}

char* ResponseRows::copyText(const char* text, size_t n) {
    // The extra byte is for the NUL. A text of 65535 bytes just fills a standard block of 65536; a
    // longer one gets a block of exactly its own size.
    if (texts == nullptr || texts->size - texts->used < n + 1) {
        size_t size = n + 1 > TEXT_BLOCK_SIZE ? n + 1 : TEXT_BLOCK_SIZE;
        TextBlock* block = static_cast<TextBlock*>(malloc(offsetof(TextBlock, data) + size));
        if (block == nullptr) return nullptr;
        block->size = size;
        block->used = 0;
        // The newest block is filled first; a partly used older one stays as it is.
        block->next = texts;
        texts = block;
    }
    char* copy = texts->data + texts->used;
    memcpy(copy, text, n);
    copy[n] = '\0';
    texts->used += n + 1;
    return copy;
}

bool ResponseRows::addValue(const char* text) {
    if (last == nullptr && !addRow()) return false;
    if (last->valueCount == lastRoom) {
        // Doubling: a row of millions of values is grown a logarithmic number of times, and
        // a large array is moved by remapping rather than copying.
        int room = lastRoom == 0 ? FIRST_VALUE_ROOM : lastRoom * 2;
        if (room < lastRoom) return false;
        void* grown = realloc(last->values, sizeof(char*) * (size_t)room);
        if (grown == nullptr) return false;
        last->values = static_cast<char**>(grown);
        lastRoom = room;
    }
    size_t n = text != nullptr ? strlen(text) : 0;
    // An empty value costs only its pointer and takes no text block space.
    char* copy = n == 0 ? emptyText : copyText(text, n);
    if (copy == nullptr) return false;
    // Counted only once its text is stored, so a failed copy leaves no unset entry within
    // valueCount.
    last->values[last->valueCount++] = copy;
    return true;
}
