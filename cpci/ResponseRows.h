/*
 * ResponseRows: the rows of a data response from the agent, stored compactly enough that a
 * message of millions of empty values or rows costs a small multiple of its own size.
 *
 * The message interpreter fills one while the parser walks the message; the request intake
 * then hands the whole object to the cpRequest record, which releases it in cp_FreeRequest:
 * the rows are moved, never copied.
 *
 * Storage: the cpResponseRow records lie in chunks of many rows, linked through `next` in
 * order; each row's `values` is one malloc'ed array of exactly `valueCount` pointers (null for
 * a row without values); the texts are copied into large text blocks, and every empty value
 * points to one shared empty text. So no row, value array or text may be freed or changed on
 * its own: only the object's destructor releases them.
 *
 * Running out of memory: a row or value that cannot be stored is lost (add* return false);
 * what was stored stays. No tracing, no locks; one thread at a time.
 */
#ifndef CPCI_RESPONSEROWS_H_
#define CPCI_RESPONSEROWS_H_

#include <stddef.h>

#include "cpci.h"

class ResponseRows {
  public:
    // No rows. Cannot fail.
    ResponseRows();
    // Frees every row, value array, text block and chunk.
    virtual ~ResponseRows();

    ResponseRows(const ResponseRows&) = delete;
    ResponseRows& operator=(const ResponseRows&) = delete;

    // Appends an empty row. False when memory ran out (nothing changed).
    bool addRow();
    // Appends a copy of `text` (null reads as empty) to the last row, opening the first row
    // when there is none. False when memory ran out (nothing changed).
    bool addValue(const char* text);

    // Trims the last row's value array to its count. Cannot fail.
    void finish() { trimLast(); }

    // The first row, chained through `next`; null when there is none. Owned by this object.
    cpResponseRow* head() const { return first; }
    // Number of rows. Cannot fail.
    int rowCount() const { return rows; }

  private:
    struct Chunk;
    struct TextBlock;

    cpResponseRow* newRow();
    // Trims the last row's value array to its count (its room grew by doubling).
    void trimLast();
    // A copy of the `n` bytes at `text` with a NUL, in a text block; null when memory ran out.
    char* copyText(const char* text, size_t n);

    Chunk* chunks;         // newest first
    TextBlock* texts;      // newest first
    cpResponseRow* first;  // first row, or null
    cpResponseRow* last;   // last row, or null
    int lastRoom;          // pointers the last row's value array has room for
    int rows;
};

#endif  // CPCI_RESPONSEROWS_H_
