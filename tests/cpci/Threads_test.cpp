// A multithreaded provider: one thread waits for requests while several others answer them,
// send events and number data requests at the same time. The agent must receive every
// message whole, every answer exactly once, and every message must parse.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientRequestXMLHandler.h"
#include "List.h"
#include "Parser.h"
#include "core_test_util.h"
#include "support/Sanitizers.h"

#if CPCI_TEST_ASAN || CPCI_TEST_TSAN
// The sanitizers' allocator keeps its own count; their runtime defines this function.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define CPCI_TEST_SANITIZER_HEAP 1
#endif

namespace {

using core_test::Session;

const int REQUESTS = 300;
const int WORKERS = 4;
const int SENDS_PER_WORKER = 25;  // data requests and events each

const char* const GROUPS[] = {"Epoch", "Epoch_All", "Packet_References"};
const void* const HANDLES[] = {core_test::H_EPOCH, core_test::H_EPOCH_ALL,
                               core_test::H_PACKET_REFERENCES};

std::string idOf(int i) {
    return "r" + std::to_string(i);
}

// The values of row `row` of the answer to request `id`: long enough to need growth, and
// with characters that must be escaped.
std::vector<std::string> rowValues(const std::string& id, int row) {
    return {id + "-" + std::to_string(row), std::string(300, 'a' + row) + "&<\"'>", "line\n" + id};
}

class Queue {
  public:
    void push(cpRequest* r) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(r);
        ready_.notify_one();
    }
    // Null once closed and empty.
    cpRequest* pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return nullptr;
        cpRequest* r = items_.front();
        items_.pop_front();
        return r;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<cpRequest*> items_;
    bool closed_ = false;
};

// Answers one request: data requests with three rows (every fifth with an error instead),
// tasks with two output lines. Returns false when a call failed.
bool answer(cpRequest* r) {
    if (r->type == CP_TASKREQUEST) {
        const char* outputs[] = {"out1", r->requestID};
        return cp_SendTaskRCWithOutput(0, r->requestID, nullptr, 0, outputs, 2) == CP_OK;
    }
    int n = atoi(r->requestID + 1);
    if (n % 5 == 0) return cp_SendError(n, r->requestID) == CP_OK;
    for (int row = 0; row < 3; ++row) {
        std::vector<std::string> v = rowValues(r->requestID, row);
        const char* values[] = {v[0].c_str(), v[1].c_str(), v[2].c_str()};
        if (cp_SetAttributeValues(values, 3, r->requestID) != CP_OK) return false;
    }
    return cp_SendData(r->requestID) == CP_OK;
}

TEST(Threads, ManyAnswersFromSeveralThreadsArriveWholeAndOnce) {
    Session s;
    ASSERT_TRUE(s.openRegistered({"CP_MULTITHREADED="}));

    Queue queue;
    std::mutex numbersLock;
    std::vector<int> numbers;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            int sent = 0;
            while (cpRequest* r = queue.pop()) {
                if (!answer(r)) ++failures;
                cp_FreeRequest(r);
                if (sent < SENDS_PER_WORKER) {
                    ++sent;
                    int number = cp_SendRequest(GROUPS[w % 3]);
                    if (number < 0) ++failures;
                    std::lock_guard<std::mutex> lock(numbersLock);
                    numbers.push_back(number);
                    const char* values[] = {"event", GROUPS[w % 3]};
                    if (cp_SendEventData(values, 2, HANDLES[w % 3]) != CP_OK) ++failures;
                }
            }
        });
    }

    // The agent sends the requests in batches while the provider answers earlier ones.
    std::thread feeder([&] {
        for (int i = 0; i < REQUESTS; i += 10) {
            std::string batch;
            for (int k = i; k < i + 10 && k < REQUESTS; ++k) {
                if (k % 7 == 3) {
                    batch +=
                        "<taskRequest id=\"" + idOf(k) + "\"><task command=\"c\"/></taskRequest>\n";
                } else {
                    batch += "<dataRequest id=\"" + idOf(k) + "\"><attrGroup name=\"" +
                             GROUPS[k % 3] + "\"/></dataRequest>\n";
                }
            }
            s.agent.send(batch);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    int received = 0;
    std::thread stopper;
    for (;;) {
        cpRequest* r = nullptr;
        int rc = cp_WaitForRequest(&r);
        EXPECT_EQ(rc, CP_OK);
        if (rc != CP_OK || r->type == CP_SHUTDOWN) {
            cp_FreeRequest(r);
            break;
        }
        queue.push(r);
        if (++received == REQUESTS) {
            feeder.join();
            // Everything is queued: tell the waiting loop to stop once answers are out.
            stopper = std::thread([&] {
                s.agent.waitForLines(1 + REQUESTS + 2 * WORKERS * SENDS_PER_WORKER,
                                     std::chrono::milliseconds(30000));
                s.agent.send("<shutdown/>\n");
            });
        }
    }
    queue.close();
    for (auto& t : workers) t.join();
    if (feeder.joinable()) feeder.join();
    ASSERT_TRUE(stopper.joinable());
    stopper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(core_test::outstandingCount(), 0);

    // Request numbers were never handed out twice.
    std::set<int> unique(numbers.begin(), numbers.end());
    EXPECT_EQ(unique.size(), numbers.size());
    EXPECT_EQ((int)numbers.size(), WORKERS * SENDS_PER_WORKER);

    std::vector<std::string> lines = s.agent.lines();
    ASSERT_EQ((int)lines.size(), 1 + REQUESTS + 2 * WORKERS * SENDS_PER_WORKER);
    std::map<std::string, int> answers;
    int requests = 0, events = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string text = lines[i];
        ClientRequestXMLHandler handler;
        Parser parser(&handler);
        ASSERT_TRUE(parser.parse(text.data())) << lines[i];
        if (lines[i].rfind("<taskResponse id=\"", 0) == 0) {
            std::string id = lines[i].substr(18, lines[i].find('"', 18) - 18);
            EXPECT_EQ(lines[i], "<taskResponse id=\"" + id +
                                    "\" rc=\"0\"><output value=\"out1\"/>"
                                    "<output value=\"" +
                                    id + "\"/></taskResponse>");
            ++answers[id];
        } else if (handler.isDataResponse()) {
            std::string id = handler.getRequestID();
            int n = atoi(id.c_str() + 1);
            EXPECT_STREQ(handler.getAttrGroup(), GROUPS[n % 3]);
            const cpResponseRow* rows = handler.getResponseRows();
            if (n % 5 == 0) {
                EXPECT_EQ(handler.getErrorCode(), n);
                EXPECT_EQ(rows, nullptr);
            } else {
                ASSERT_NE(rows, nullptr);
                int row = 0;
                for (const cpResponseRow* values = rows; values != nullptr;
                     values = values->next, ++row) {
                    ASSERT_LT(row, 3) << lines[i];
                    std::vector<std::string> expected = rowValues(id, row);
                    ASSERT_EQ(values->valueCount, 3);
                    for (int v = 0; v < 3; ++v) EXPECT_EQ(values->values[v], expected[v]);
                }
                EXPECT_EQ(row, 3) << lines[i];
            }
            ++answers[id];
        } else if (lines[i].rfind("<dataRequest id=\"", 0) == 0) {
            ++requests;
        } else if (lines[i].rfind("<pureEvent><attrGroup name=\"", 0) == 0) {
            ++events;
        } else {
            ADD_FAILURE() << "unexpected line " << lines[i];
        }
    }
    EXPECT_EQ((int)answers.size(), REQUESTS);
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(requests, WORKERS * SENDS_PER_WORKER);
    EXPECT_EQ(events, WORKERS * SENDS_PER_WORKER);
}

TEST(Threads, TwoThreadsAnsweringOneTaskSucceedOnce) {
    Session s;
    ASSERT_TRUE(s.openRegistered({"CP_MULTITHREADED="}));
    for (int round = 0; round < 50; ++round) {
        cpRequest* r = s.request({"<taskRequest id=\"t\"><task command=\"c\"/></taskRequest>"});
        ASSERT_EQ(r->type, CP_TASKREQUEST);
        std::atomic<int> ok{0};
        std::thread a([&] { ok += cp_SendTaskRC(0, "t") == CP_OK; });
        std::thread b([&] { ok += cp_SendTaskRC(0, "t") == CP_OK; });
        a.join();
        b.join();
        EXPECT_EQ(ok.load(), 1);
        cp_FreeRequest(r);
    }
}

TEST(Threads, LargeMessagesFromSeveralThreadsToASlowAgentNeverInterleave) {
    // Large events fill the socket buffers, so each send waits for the agent while other
    // threads want to write: only serialised writes keep the messages apart.
    Session s(4096);
    ASSERT_TRUE(s.openRegistered({"CP_MULTITHREADED="}));
    const int threads = 4;
    const int events = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            std::string value(200000, static_cast<char>('a' + t));
            const char* values[] = {value.c_str()};
            for (int e = 0; e < events; ++e) {
                if (cp_SendEventData(values, 1, HANDLES[t % 3]) != CP_OK) ++failures;
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        s.agent.pauseReading(i % 2 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s.agent.pauseReading(false);
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(s.agent.waitForLines(1 + threads * events, std::chrono::milliseconds(20000)));
    std::vector<std::string> lines = s.agent.lines();
    ASSERT_EQ((int)lines.size(), 1 + threads * events);
    std::map<char, int> perThread;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t start = line.find("<a v=\"");
        ASSERT_NE(start, std::string::npos);
        char c = line[start + 6];
        std::string name = GROUPS[(c - 'a') % 3];
        std::string expected = "<pureEvent><attrGroup name=\"" + name + "\"><in><al><a v=\"" +
                               std::string(200000, c) + "\"/></al></in></attrGroup></pureEvent>";
        // Compared as a flag: printing two 200 kB lines helps nobody.
        EXPECT_TRUE(line == expected)
            << "line " << i << " (" << line.size() << " bytes) is not one whole event";
        ++perThread[c];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(perThread[static_cast<char>('a' + t)], events);
}

// Bytes of heap in use, as the allocator in charge counts them.
size_t heapInUse() {
#ifdef CPCI_TEST_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

attrGroup* registeredGroup(const char* name) {
    return static_cast<attrGroup*>(const_cast<void*>(agHash->get(name)));
}

// Several threads answer the same request at the same moment: the agent receives one answer,
// from the one thread whose cp_SendData succeeded, and every other thread learns that the
// request is no longer outstanding and keeps no rows behind.
TEST(Threads, OneIdAnsweredByEveryThreadGoesOutOnce) {
    Session s;
    ASSERT_TRUE(s.openRegistered({"CP_MULTITHREADED="}));
    const int rounds = 150;
    const int threads = 8;
    pthread_key_t key = registeredGroup("Epoch")->bufferKey;
    std::map<std::string, int> winners;  // id -> the thread whose send succeeded
    for (int round = 0; round < rounds; ++round) {
        std::string id = idOf(round);
        cpRequest* r = s.request({"<dataRequest id=\"" + id +
                                  "\"><attrGroup name=\"Epoch\"/>"
                                  "</dataRequest>"});
        ASSERT_EQ(r->type, CP_COLLECTDATA);
        cp_FreeRequest(r);
        std::atomic<bool> go{false};
        std::vector<int> results(threads);
        std::vector<int> leftBuffers(threads);
        std::vector<std::thread> answering;
        for (int t = 0; t < threads; ++t) {
            answering.emplace_back([&, t] {
                std::string who = "thread " + std::to_string(t);
                const char* values[] = {who.c_str(), id.c_str()};
                while (!go.load()) std::this_thread::yield();
                cp_SetAttributeValues(values, 2, id.c_str());
                results[t] = cp_SendData(id.c_str());
                leftBuffers[t] = pthread_getspecific(key) != nullptr;
            });
        }
        go = true;
        for (auto& t : answering) t.join();
        for (int t = 0; t < threads; ++t) {
            EXPECT_TRUE(results[t] == CP_OK || results[t] == CP_ERR_NO_REQUEST) << results[t];
            if (results[t] == CP_OK) {
                EXPECT_EQ(winners.count(id), 0u) << "second success for " << id;
                winners[id] = t;
            }
            EXPECT_EQ(leftBuffers[t], 0) << "thread " << t << " kept its buffer for " << id;
        }
        EXPECT_EQ(winners.count(id), 1u) << "no success for " << id;
    }
    EXPECT_EQ(core_test::outstandingCount(), 0);

    // An answer from this thread after all the others marks the end of what was sent.
    cpRequest* end =
        s.request({"<dataRequest id=\"end\"><attrGroup name=\"Epoch\"/></dataRequest>"});
    int endType = end->type;
    cp_FreeRequest(end);
    ASSERT_EQ(endType, CP_COLLECTDATA);
    ASSERT_EQ(cp_SendError(1, "end"), CP_OK);
    std::vector<std::string> lines;
    for (std::string line = s.line(); !line.empty() && line.find("\"end\"") == std::string::npos;
         line = s.line()) {
        lines.push_back(line);
    }
    ASSERT_EQ((int)lines.size(), rounds) << "answers on the wire";
    for (const std::string& line : lines) {
        std::string id = line.substr(18, line.find('"', 18) - 18);
        ASSERT_EQ(winners.count(id), 1u) << line;
        std::string who = "thread " + std::to_string(winners[id]);
        EXPECT_EQ(line, "<dataResponse id=\"" + id +
                            "\"><attrGroup name=\"Epoch\"><in><al><a v=\"" + who + "\"/><a v=\"" +
                            id + "\"/></al></in></attrGroup></dataResponse>");
        winners.erase(id);
    }
    EXPECT_TRUE(winners.empty());
}

// A provider that is not declared multithreaded may still answer from threads of its own;
// their response buffers go when they end.
TEST(Threads, ShortLivedAnsweringThreadsLeaveTheHeapFlat) {
    Session s;
    ASSERT_TRUE(s.openRegistered());
    // Large buffers make a buffer left behind per thread stand out from the agent's records.
    initial_string_size = 16384;
    auto answerInAThread = [&](int n) {
        std::string id = idOf(n);
        cpRequest* r = s.request({"<dataRequest id=\"" + id + "\"><attrGroup name=\"" +
                                  GROUPS[n % 3] + "\"/></dataRequest>"});
        ASSERT_EQ(r->type, CP_COLLECTDATA);
        int rc = -1;
        std::thread t([&] {
            const char* values[] = {"v"};
            rc = cp_SetAttributeValues(values, 1, r->requestID);
            if (rc == CP_OK) rc = cp_SendData(r->requestID);
        });
        t.join();
        EXPECT_EQ(rc, CP_OK);
        cp_FreeRequest(r);
    };
    for (int n = 0; n < 100; ++n) answerInAThread(n);  // warm-up: allocator caches, agent records
    ASSERT_TRUE(s.agent.waitForLines(1 + 100));
    size_t before = heapInUse();
    const int threads = 2000;
    for (int n = 100; n < 100 + threads; ++n) answerInAThread(n);
    ASSERT_TRUE(s.agent.waitForLines(1 + 100 + threads));
    size_t after = heapInUse();
    // One buffer kept per thread would be 2000 x 16 kB = 32 MB.
    EXPECT_LT(after, before + 4 * 1024 * 1024) << "heap grew from " << before << " to " << after;
}

// Runs cp_WaitForRequest in a thread of its own; the future gives its code and request type.
std::future<std::pair<int, int>> waitInAThread(std::thread* thread) {
    auto done = std::make_shared<std::promise<std::pair<int, int>>>();
    std::future<std::pair<int, int>> result = done->get_future();
    *thread = std::thread([done] {
        cpRequest* r = nullptr;
        int rc = cp_WaitForRequest(&r);
        int type = r != nullptr ? r->type : -1;
        cp_FreeRequest(r);
        done->set_value({rc, type});
    });
    return result;
}

// How a close from another thread meets a thread in cp_WaitForRequest, and what the wait may
// end with (its code and request type).
struct CloseCase {
    const char* name;
    int rounds;
    // The close comes once the waiting thread is known to be inside the wait; otherwise it
    // races with the start of the wait.
    bool waiterInside;
    std::chrono::milliseconds delayOnOddRounds;  // before the close
    std::vector<std::pair<int, int>> accepted;
    bool agentSeesTheClose;
};

const std::vector<CloseCase>& closeCases() {
    static const std::vector<CloseCase> cases = {
        // The supported way to stop a provider whose thread is blocked in cp_WaitForRequest:
        // close the connection from another thread. The wait ends as a shutdown and touches
        // nothing of the closed connection.
        {"CloseFromAnotherThreadEndsTheBlockedWaitAsShutdown",
         20,
         true,
         std::chrono::milliseconds(5),
         {{CP_OK, CP_SHUTDOWN}},
         true},
        // A close that races with the start of a wait: the wait either ends as a shutdown or
        // finds the connection closed, and never uses what the close released.
        {"CloseRacingTheStartOfAWaitIsSafe",
         50,
         false,
         std::chrono::milliseconds(0),
         {{CP_OK, CP_SHUTDOWN}, {CP_ERR_STATE, CP_SHUTDOWN}},
         false},
    };
    return cases;
}

class CloseDuringAWait : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseDuringAWait, EndsTheWait) {
    const CloseCase& c = GetParam();
    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Session s;
        ASSERT_TRUE(s.openRegistered());
        std::thread waiter;
        auto result = waitInAThread(&waiter);
        if (c.waiterInside) {
            // A connection message does not end the wait: once its id is seen, the waiting
            // thread is inside the wait and reading again.
            ASSERT_TRUE(s.agent.send("<connection id=\"2\"/>\n"));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (cp_clientIndex.load() != 2 << 28 && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            ASSERT_EQ(cp_clientIndex.load(), 2 << 28);
        }
        if (round % 2 == 1 && c.delayOnOddRounds.count() > 0) {
            std::this_thread::sleep_for(c.delayOnOddRounds);
        }
        EXPECT_EQ(cp_CloseConnection(), CP_OK);
        bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the wait did not end after the close";
        if (!ended) s.agent.closeConnection();  // lets the test end
        waiter.join();
        std::pair<int, int> got = result.get();
        EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), got), c.accepted.end())
            << got.first << " " << got.second;
        if (c.agentSeesTheClose) {
            EXPECT_TRUE(s.agent.waitForPeerClose());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CloseDuringAWait, ::testing::ValuesIn(closeCases()),
                         [](const ::testing::TestParamInfo<CloseCase>& p) {
                             return std::string(p.param.name);
                         });

// The close from another thread ends a timed wait as it ends the wait without a limit: as a
// shutdown whose reason is the close, long before the wait's own limit.
TEST(Threads, CloseFromAnotherThreadEndsATimedWait) {
    for (int limit : {600000, -1}) {
        SCOPED_TRACE(limit);
        Session s;
        ASSERT_TRUE(s.openRegistered());
        std::promise<std::pair<int, int>> done;
        auto result = done.get_future();
        std::thread waiter([&] {
            cpRequest* r = nullptr;
            int rc = cp_WaitForRequestTimeout(&r, limit);
            int type = r != nullptr ? r->type : -1;
            cp_FreeRequest(r);
            done.set_value({rc, type});
        });
        // Once the connection message's id shows, the waiter is inside the wait.
        ASSERT_TRUE(s.agent.send("<connection id=\"2\"/>\n"));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (cp_clientIndex.load() != 2 << 28 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_EQ(cp_clientIndex.load(), 2 << 28);
        EXPECT_EQ(cp_CloseConnection(), CP_OK);
        bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the wait did not end after the close";
        if (!ended) s.agent.closeConnection();  // lets the test end
        waiter.join();
        EXPECT_EQ(result.get(), std::make_pair(CP_OK, CP_SHUTDOWN));
        EXPECT_EQ(cp_GetShutdownReason(), CP_SHUTDOWN_REASON_CLOSED);
        EXPECT_TRUE(s.agent.waitForPeerClose());
    }
}

// A worker thread of a pool sets rows, abandons the answer and is still alive when the
// connection closes: the close releases its buffers (under LeakSanitizer a buffer kept would
// be a leak at exit), and the thread's end afterwards releases nothing twice. The other
// order, a thread that ends before the close, is the same for every buffer it held.
TEST(Threads, WorkerThreadsOutlivingACloseKeepNoBuffers) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "multithreaded" : "single-threaded");
        Session s;
        std::vector<std::string> properties;
        if (threaded) properties.push_back("CP_MULTITHREADED=");
        std::mutex m;
        std::condition_variable cv;
        int stage = 0;  // 1: rows set; 2: connection closed, the workers may end
        int done = 0;
        const int workers = 3;
        std::string big(100000, 'x');
        for (int cycle = 0; cycle < 3; ++cycle) {
            ASSERT_TRUE(s.openRegistered(properties));
            {
                std::lock_guard<std::mutex> lock(m);
                stage = 0;
                done = 0;
            }
            std::vector<std::string> ids;
            for (int w = 0; w < workers; ++w) {
                ids.push_back("c" + std::to_string(cycle) + "w" + std::to_string(w));
                cpRequest* r =
                    s.request({"<dataRequest id=\"" + ids.back() + "\"><attrGroup name=\"" +
                               GROUPS[w % 3] + "\"/></dataRequest>"});
                ASSERT_EQ(r->type, CP_COLLECTDATA);
                cp_FreeRequest(r);
            }
            std::vector<std::thread> pool;
            for (int w = 0; w < workers; ++w) {
                pool.emplace_back([&, w] {
                    const char* values[] = {big.c_str()};
                    // Two ids: one answer parked, one current.
                    EXPECT_EQ(cp_SetAttributeValues(values, 1, ids[w].c_str()), CP_OK);
                    EXPECT_EQ(cp_SetAttributeValues(values, 1, ids[(w + 1) % workers].c_str()),
                              CP_OK);
                    std::unique_lock<std::mutex> lock(m);
                    ++done;
                    cv.notify_all();
                    cv.wait(lock, [&] { return stage == 2; });
                });
            }
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return done == workers; });
            }
            EXPECT_GE(responseBufferCount(), workers);
            EXPECT_EQ(cp_CloseConnection(), CP_OK);
            EXPECT_EQ(responseBufferCount(), 0);
            {
                std::lock_guard<std::mutex> lock(m);
                stage = 2;
                cv.notify_all();
            }
            for (auto& t : pool) t.join();
            EXPECT_EQ(responseBufferCount(), 0);
        }
        // A thread that ends before the close takes its buffers with it.
        ASSERT_TRUE(s.openRegistered(properties));
        cpRequest* r =
            s.request({"<dataRequest id=\"e\"><attrGroup name=\"Epoch\"/></dataRequest>"});
        std::thread ending([&] {
            const char* values[] = {"v"};
            EXPECT_EQ(cp_SetAttributeValues(values, 1, r->requestID), CP_OK);
        });
        ending.join();
        cp_FreeRequest(r);
        EXPECT_EQ(responseBufferCount(), 0);
        EXPECT_EQ(cp_CloseConnection(), CP_OK);
    }
}

// A close that lands while the waiting thread parses a large message (or classifies it) ends
// the wait as a shutdown: the request the message carried could not be answered. The test
// holds the outstanding-request lock, which the waiting thread needs to enter the request, so
// the close has begun before the wait can end, whether it landed during the parse or after.
TEST(Threads, CloseDuringTheParseOfALargeMessageEndsTheWaitAsShutdown) {
    std::string message = "<dataRequest id=\"big\"><attrGroup name=\"Epoch\"/>";
    while (message.size() < 8 * 1000 * 1000) {
        message += "<requestInfo name=\"n\" value=\"" + std::to_string(message.size()) + "\"/>";
    }
    message += "</dataRequest>";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Session s;
        ASSERT_TRUE(s.openRegistered());
        OSL1_GetLock(&outstandingReqHashLock);
        std::thread waiter;
        auto result = waitInAThread(&waiter);
        std::thread sender([&] { EXPECT_TRUE(s.agent.send(message + "\n")); });
        sender.join();  // the waiting thread has read nearly all of it
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        std::thread closer([] { EXPECT_EQ(cp_CloseConnection(), CP_OK); });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!closeRequested.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(closeRequested.load());
        OSL1_ReleaseLock(&outstandingReqHashLock);
        closer.join();
        waiter.join();
        std::pair<int, int> got = result.get();
        EXPECT_EQ(got.first, CP_OK);
        EXPECT_EQ(got.second, CP_SHUTDOWN);
    }
}

}  // namespace
