/*
 * The provider a user would write for a long command output instead of running cpci-exec: it
 * spawns the command, reads its output through the pipe in 64 KiB blocks, splits each line at
 * blanks (the last column takes the rest), escapes, builds the answer in a buffer it keeps
 * from one answer to the next and sends it with one write. The anchor of the million-lines
 * pair; plain C, as such a provider would be.
 */
#ifndef CPCI_BENCH_WARM_PROVIDER_H_
#define CPCI_BENCH_WARM_PROVIDER_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the provider keeps between answers: the answer's buffer and the read block. */
struct warm_provider {
    char* out; /* the answer being built; malloc'ed, `cap` bytes, kept */
    size_t len;
    size_t cap;
    char* block; /* the read block and the unfinished line before it; malloc'ed, kept */
};

/* Runs `argv` (argv[0] a path), answers request `id` of `group` with one row of `columns`
 * values per line of its output, and writes the answer to `fd`. 0, or -1 when the command
 * could not be run, memory ran out or the write failed. */
int warm_provider_answer(struct warm_provider* p, char* const argv[], const char* group,
                         const char* id, int columns, int fd);

/* Frees what the provider kept. */
void warm_provider_free(struct warm_provider* p);

#ifdef __cplusplus
}
#endif

#endif /* CPCI_BENCH_WARM_PROVIDER_H_ */
