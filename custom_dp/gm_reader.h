/*
 * gm_reader.h: the cache file reader. Turns the semicolon-separated cache file that the wrapper
 * script wrote for one collection request into rows handed to cp_SetAttributeValues.
 *
 * File format: each line holding at least one ";" is a row; columns 1 to n-1 end at their
 * separator, column n is the rest of the line without carriage returns and line feeds. A column
 * longer than its width is cut. A line without ";" is skipped. A column whose separator is
 * missing keeps its value from the previous row of the same file, and is empty on the first.
 * Lines are read in pieces of at most GM_LINE_MAX characters.
 */
#ifndef GM_READER_H_
#define GM_READER_H_

#include "gm_pmx.h"

#define GM_LINE_MAX 4095   /* longest piece of a line read at once */
#define GM_COLUMN_MAX 1023 /* widest column kept */
#define GM_COLUMNS_MAX 12

/* Hands the rows of `cachePath` (or, with `noData`, the group's no-data row without opening the
 * file) to cp_SetAttributeValues under `requestID`. Sets *cacheSeen to true when the file was
 * opened and never to false. `widths` holds `columnCount` (2 to 12: a row needs a separator;
 * the program passes 9 and 12) widths, each cut to 1023.
 * Only a regular file is read: a symbolic link is not followed, and a FIFO, a directory or
 * another non-regular file under the name counts as a file that cannot be opened.
 * Returns 0 when the library accepted the last row handed (or no row was in the file), 1 when an
 * Epoch or Epoch_All file cannot be opened or read to its end, 2, 3 or 4 (Epoch_All, Epoch,
 * Packet_References) when the library refused the last row, 4 also when a Packet_References file
 * cannot be read to its end, 5 for no-data mode of a group without a no-data row or for
 * arguments out of range. After a refusal for lack of memory no further row of the file is
 * handed; the first refusal is traced, the others are counted in one trace line. Cannot crash
 * on any file content. */
int setValsFromCache(char* requestID, char* cachePath, int* widths, int columnCount,
                     gm_pmx_attr_group_e group, bool noData, bool* cacheSeen);

/* Moves the tail of `text` that starts at `position`, terminator included, by `shift` bytes:
 * towards the end for a positive shift (the caller provides the room), towards the start for a
 * negative one, removing the |shift| bytes before `position`. A negative shift larger than
 * `position` does nothing. The result is always 0. */
int gm_slide_tail(char* text, unsigned position, long shift);

#endif /* GM_READER_H_ */
