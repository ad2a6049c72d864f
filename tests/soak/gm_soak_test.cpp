// Soak: SOAK_REQUESTS collection requests (default 2000) for Epoch_All through the real
// gm_pmx_client, whose trivial wrapper script writes one row. Every answer must be the row;
// after a warm-up the program's resident memory may grow by less than 1 MiB in all and its
// open descriptors not at all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "gm_provider_process.h"
#include "gm_test_support.h"
#include "support/Sanitizers.h"
#include "support/ScopedEnv.h"
#include "support/TestAgent.h"

namespace {

using std::chrono::seconds;

// VmRSS of the process in KiB, or -1.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // For a line such as "VmRSS:    5124 kB", atol skips the blanks and stops at the unit,
        // giving 5124.
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    }
    // Reached when the file cannot be opened, as for a process that is gone, or has no such line.
    return -1;
}

// Entries of /proc/<pid>/fd, or -1.
int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    // The entries "." and ".." begin with a dot and are left out; the others are one per
    // descriptor.
    int n = 0;
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Unset, zero, negative and non-numeric values all give the default, since atol returns 0 for text
// without a number.
long requestCount() {
    const char* text = getenv("SOAK_REQUESTS");
    long n = text != nullptr ? atol(text) : 0;
    return n > 0 ? n : 2000;
}

// Twelve fields, the ninth of them empty. The script below puts the row between single quotes, so
// it must not contain one.
const char kRow[] =
    "fam;rep;000000001041;000000001040;CLSD;412;0;2026-12-14T06:00:00Z;;talven;"
    "nightly & daily;1";

TEST(Soak, CollectionRequestsKeepMemoryAndDescriptorsFlat) {
    gm_test::Isolation iso;
    std::string why;
    if (!gm_test::isolation(&iso, &why)) GTEST_SKIP() << why;
    cpci_test::ScopedEnv env;  // what the provider started below inherits
    if (CPCI_TEST_ASAN) {
        // Freed blocks wait in the sanitizer's quarantine and would look like growth.
        std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        env.set("ASAN_OPTIONS", options + ":quarantine_size_mb=0");
    }
    const long total = requestCount();
    // A tenth of the run but at least 200 requests: 2000 gives 200 and 5000 gives 500.
    const long warmUp = total / 10 > 200 ? total / 10 : 200;

    gm_test::TempDir tmp;
    std::string bin = tmp.path() + "/home/pf4471/zq/bin";
    ASSERT_TRUE(gm_test::makeDirs(bin));
    // The script overwrites its output file on each run, so the file stays at one row however many
    // requests there are.
    ASSERT_TRUE(gm_test::writeFile(bin + "/unix_wrap",
                                   std::string("#!/bin/sh\n") + "echo '" + kRow + "' > '" +
                                       gm_test::kCacheHome + "'\"epoch$2.log\"\n",
                                   0755));
    cpci_test::TestAgent agent;
    ASSERT_TRUE(agent.listening());
    gm_test::ProviderProcess provider;
    ASSERT_TRUE(provider.start(
        {"CP_PORT=" + std::to_string(agent.port()), "TALVENHOME=" + tmp.path() + "/home",
         "PXV_TRACE=error", "PXV_TRACE_FILE=" + tmp.path() + "/trace.log"},
        true, tmp.path()));
    ASSERT_TRUE(agent.waitForConnection(seconds(20)));
    // The registration line must be taken off first, or the loop would read it as the answer to
    // request 1.
    ASSERT_TRUE(agent.nextLine(seconds(20)).has_value()) << "no registration";

    gm_test::Row row;
    std::stringstream fields(kRow);
    // getline keeps an empty field in the middle but yields none after a final semicolon, so the
    // row must end in a filled field.
    for (std::string f; std::getline(fields, f, ';');) row.push_back(f);
    ASSERT_EQ(row.size(), 12u);

    // Stays -1 until the warm-up request is reached, so SOAK_REQUESTS must be at least 200 for the
    // checks after the loop to pass.
    long rssAfterWarmUp = -1;
    int fdsAfterWarmUp = -1;
    auto started = std::chrono::steady_clock::now();
    for (long i = 1; i <= total; ++i) {
        std::string id = std::to_string(i);
        ASSERT_TRUE(agent.send(gm_test::dataRequest(id, "Epoch_All")));
        // One request is outstanding at a time. A timeout turns into "<no answer>", which fails
        // the comparison and names the request.
        ASSERT_EQ(agent.nextLine(seconds(20)).value_or("<no answer>"),
                  gm_test::dataAnswer(id, "Epoch_All", {row}))
            << "request " << i;
        if (i == warmUp) {
            rssAfterWarmUp = residentKiB(provider.pid());
            fdsAfterWarmUp = openDescriptors(provider.pid());
        }
    }
    long rss = residentKiB(provider.pid());
    int fds = openDescriptors(provider.pid());
    double secondsTaken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printf(
        "soak: %ld requests in %.1f s; VmRSS %ld KiB after %ld, %ld KiB at the end; "
        "%d open descriptors after %ld, %d at the end\n",
        total, secondsTaken, rssAfterWarmUp, warmUp, rss, fdsAfterWarmUp, warmUp, fds);
    // Rules out the -1 of a failed reading, which would make the comparisons below meaningless.
    ASSERT_GT(rssAfterWarmUp, 0);
    ASSERT_GT(fdsAfterWarmUp, 0);
    EXPECT_LT(rss - rssAfterWarmUp, 1024)
        << "resident memory grew by " << rss - rssAfterWarmUp << " KiB";
    EXPECT_EQ(fds, fdsAfterWarmUp);

    ASSERT_TRUE(agent.send("<shutdown/>\n"));
    // The provider must end by itself after the shutdown message, with exit code 0.
    EXPECT_EQ(provider.waitExit(), 0);
}

}  // namespace
