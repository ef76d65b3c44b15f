/*
 * Compares the byte count reported by CounterStream with the bytes really sent to it, and with the
 * size of a MemoryStream given the same message. One lambda writes to any std::ostream, so both
 * streams see the same sequence of calls. The second test repeats this on eight threads, each with
 * its own streams.
 */
#include "converter/mu/counter_stream.h"
#include "converter/mu/memory_stream.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(CounterStream, CountsEveryByteWithOrWithoutFlush) {
    mu::CounterStream a, b;  // two alive at once count independently
    std::vector<char> bytes(10000, 'x');
    a.write(bytes.data(), bytes.size());
    for (int i = 0; i < 123; ++i) b.put('y');
    EXPECT_EQ(a.size(), 10000);
    a.flush();
    b.flush();
    EXPECT_EQ(a.size(), 10000);
    EXPECT_EQ(b.size(), 123);
    EXPECT_TRUE(a.good());
}

// The sizing pass and the real write must agree byte for byte.
TEST(CounterStream, EightThreadsSizingMessagesAtOnceGetExactCounts) {
    auto writeMessage = [](std::ostream& os, int seed) {
        std::uint32_t header[5] = {126u, std::uint32_t(seed), 0, 0, 0};
        os.write(reinterpret_cast<const char*>(header), sizeof header);
        std::vector<char> payload(1000 + seed * 37, char(seed));
        os.write(payload.data(), payload.size());
        for (int i = 0; i < seed; ++i) os.put('z');
    };
    std::vector<std::thread> threads;
    // One slot per thread: thread t touches only failures[t], and the main thread reads the slots
    // after join, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Seeds run from 0 to 1599 without repeats, giving payloads of 1000 to 60163
                // bytes.
                int seed = t * 200 + round;
                mu::CounterStream counter;
                writeMessage(counter, seed);
                counter.flush();
                mu::MemoryStream real;
                writeMessage(real, seed);
                real.flush();
                if (counter.size() != std::int64_t(real.getBuffer().size())) ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
