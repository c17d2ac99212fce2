// Pre-record ring: fixed cases, error codes, a std::deque model under random operations,
// and the zero-copy upload path against a concurrent writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "cs_ring_buffer.h"

namespace {

// Makes n bytes counting up from first and wrapping after 255. Because the values run on, a longer
// pattern can be checked in pieces: bytes(100, 0) is bytes(60, 0) followed by bytes(40, 60).
std::vector<uint8_t> bytes(uint32_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Gives each test a fresh, empty ring of 100 bytes, so the positions the tests expect can be
// worked out by hand modulo 100. TearDown also checks that exit clears the caller's pointer.
class Ring : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb_, 100)); }
    void TearDown() override {
        EXPECT_EQ(RB_OK, nubra_cs_rb_exit(&rb_));
        EXPECT_EQ(nullptr, rb_);
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on and its later
    // checks run on the ring as it then is.
    void write(uint32_t n, uint8_t first = 0) {
        auto v = bytes(n, first);
        ASSERT_EQ(RB_OK, nubra_cs_rb_write(rb_, v.data(), n));
    }
    cs_rb_handle *rb_ = nullptr;
};

TEST_F(Ring, WritingTheFreeSpaceFillsIt) {
    write(60);
    write(40);
    EXPECT_TRUE(nubra_cs_rb_is_full(rb_));
    EXPECT_EQ(0u, nubra_cs_rb_get_free_size(rb_));
    // 60 + 40 = 100 wraps to 0, the same position as in an empty ring. Head and tail alone can't
    // tell full from empty, so the used size has to be checked as well.
    EXPECT_EQ(0u, nubra_cs_rb_tell_tail(rb_));  // ended exactly at the end
    uint8_t one = 1;
    EXPECT_EQ(RB_PARAM_OVERFLOW, nubra_cs_rb_write(rb_, &one, 1));
    EXPECT_EQ(100u, nubra_cs_rb_get_used_size(rb_));
}

TEST_F(Ring, InPlaceReadStopsAtTheEndOfTheStorage) {
    write(40);
    // Empties the ring but leaves head and tail at 40, so the next write of 100 has to wrap: 60
    // bytes go to positions 40 to 99 and 40 to positions 0 to 39.
    ASSERT_EQ(RB_OK, nubra_cs_rb_read_free(rb_, 40));
    write(100, 0);  // 60 bytes to the end, 40 from the start
    // n goes in as the number of bytes wanted and comes back as the number readable at p without a
    // break, here 100 in and 60 out.
    uint32_t n = 100;
    uint8_t *p = nubra_cs_rb_read_no_cp(rb_, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(60u, n);
    EXPECT_EQ(bytes(60, 0), std::vector<uint8_t>(p, p + n));
    ASSERT_EQ(RB_OK, nubra_cs_rb_read_free(rb_, n));
    n = 40;
    p = nubra_cs_rb_read_no_cp(rb_, &n);
    ASSERT_EQ(40u, n);
    // The first free moved the head from 40 to 100, which wraps to 0, so the second piece begins
    // at the start of the storage.
    EXPECT_EQ(rb_->buf, p);
    EXPECT_EQ(bytes(40, 60), std::vector<uint8_t>(p, p + n));
    ASSERT_EQ(RB_OK, nubra_cs_rb_read_free(rb_, n));
    EXPECT_TRUE(nubra_cs_rb_is_empty(rb_));
    EXPECT_EQ(40u, nubra_cs_rb_tell_head(rb_));
}

TEST_F(Ring, ShortRequestsChangeNothing) {
    write(30);
    // One more than the 30 stored. A request is shortened where the storage ends, but not for lack
    // of data: then the answer is a null pointer and a length of 0.
    uint32_t n = 31;
    EXPECT_EQ(nullptr, nubra_cs_rb_read_no_cp(rb_, &n));
    EXPECT_EQ(0u, n);
    // The code returned is the same as for a real free, so only the used size and the head checked
    // below show that nothing moved.
    EXPECT_EQ(RB_OK, nubra_cs_rb_read_free(rb_, 31));  // more than stored: nothing freed
    std::vector<uint8_t> out(31);
    EXPECT_EQ(RB_PARAM_OVERFLOW, nubra_cs_rb_read(rb_, out.data(), 31));
    EXPECT_EQ(30u, nubra_cs_rb_get_used_size(rb_));
    EXPECT_EQ(0u, nubra_cs_rb_tell_head(rb_));
    EXPECT_EQ(RB_OK, nubra_cs_rb_reset(rb_));
    EXPECT_TRUE(nubra_cs_rb_is_empty(rb_));
    EXPECT_EQ(0u, nubra_cs_rb_tell_tail(rb_));
}

TEST(RingErrors, CodesForBadArguments) {
    // A non-null junk value that is never dereferenced; it lets the check after the zero-size init
    // prove that a failed init overwrites the handle with null.
    cs_rb_handle *rb = reinterpret_cast<cs_rb_handle *>(8);
    EXPECT_EQ(RB_PARAM_NULL_PTR, nubra_cs_rb_init(nullptr, 10));
    EXPECT_EQ(RB_PARAM_INVALID, nubra_cs_rb_init(&rb, 0));
    EXPECT_EQ(nullptr, rb);
    EXPECT_EQ(RB_OTHER_ERR, nubra_cs_rb_init(&rb, UINT32_MAX));
    EXPECT_EQ(nullptr, rb);
    ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb, 16));
    uint8_t b[4] = {};
    struct Case {
        const char *what;
        int32_t got, want;
    };
    // The calls run in order while the table is being built, all on the same 16-byte ring. "read
    // empty" depends on each write before it being refused, so a case that stores data must not be
    // put ahead of it. 17 is one more than the capacity.
    const Case cases[] = {
        {"write null ring", nubra_cs_rb_write(nullptr, b, 1), RB_PARAM_NULL_PTR},
        {"write null data", nubra_cs_rb_write(rb, nullptr, 1), RB_PARAM_NULL_PTR},
        {"write nothing", nubra_cs_rb_write(rb, b, 0), RB_PARAM_INVALID},
        {"write too much", nubra_cs_rb_write(rb, b, 17), RB_PARAM_OVERFLOW},
        {"read null ring", nubra_cs_rb_read(nullptr, b, 1), RB_PARAM_NULL_PTR},
        {"read nothing", nubra_cs_rb_read(rb, b, 0), RB_PARAM_INVALID},
        {"read empty", nubra_cs_rb_read(rb, b, 1), RB_PARAM_OVERFLOW},
        {"free null ring", nubra_cs_rb_read_free(nullptr, 1), RB_PARAM_NULL_PTR},
        {"free nothing", nubra_cs_rb_read_free(rb, 0), RB_PARAM_INVALID},
        {"reset null", nubra_cs_rb_reset(nullptr), RB_PARAM_NULL_PTR},
        {"space null ring", nubra_cs_rb_write_space(nullptr, nullptr), RB_PARAM_NULL_PTR},
        {"space null out", nubra_cs_rb_write_space(rb, nullptr), RB_PARAM_NULL_PTR},
        {"commit null ring", nubra_cs_rb_write_commit(nullptr, 1), RB_PARAM_NULL_PTR},
        {"commit nothing", nubra_cs_rb_write_commit(rb, 0), RB_PARAM_INVALID},
        {"commit too much", nubra_cs_rb_write_commit(rb, 17), RB_PARAM_OVERFLOW},
        {"exit null pointer", nubra_cs_rb_exit(nullptr), RB_PARAM_NULL_PTR},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    uint32_t n = 4;
    EXPECT_EQ(nullptr, nubra_cs_rb_read_no_cp(nullptr, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, nubra_cs_rb_read_no_cp(rb, nullptr));
    // The size getters answer 0 for a null ring, and is_empty answers 0 too, so a null ring does
    // not count as empty.
    EXPECT_EQ(0u, nubra_cs_rb_get_free_size(nullptr));
    EXPECT_EQ(0u, nubra_cs_rb_tell_size(nullptr));
    EXPECT_EQ(0, nubra_cs_rb_is_empty(nullptr));
    EXPECT_EQ(16u, nubra_cs_rb_tell_size(rb));
    EXPECT_EQ(RB_OK, nubra_cs_rb_exit(&rb));
    EXPECT_EQ(RB_OK, nubra_cs_rb_exit(&rb));  // already cleared
}

// Random writes, copying reads, in-place reads with frees and resets against a deque. Each
// write records the tail as its start position, as the recorder keeps key-frame positions;
// while a write is still stored, the storage byte at its position is its first byte.
TEST(RingModel, RandomOperationsMatchTheModel) {
    // The fixed seed gives the same sequence of operations on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7111);
    for (uint32_t size : {1u, 7u, 64u, 1000u}) {
        cs_rb_handle *rb = nullptr;
        ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb, size));
        std::deque<uint8_t> model;
        // pos is an index into the storage and gets reused after a wrap; offset keeps growing, so
        // it alone tells whether the write's first byte has been freed.
        struct Mark {
            uint32_t pos;
            uint8_t first;
            uint64_t offset;  // stream offset of its first byte
        };
        std::deque<Mark> marks;
        // written - freed stays equal to model.size(); a reset counts the bytes it drops as freed
        // to keep this true.
        uint64_t written = 0, freed = 0;
        uint8_t next = 0;
        for (int step = 0; step < 3000; step++) {
            // Lengths run from 1 to about one and a half times the capacity, for instance 1 to 11
            // for size 7, so that refused requests are covered too.
            const uint32_t len = 1 + rng() % (size + size / 2 + 1);
            switch (rng() % 6) {
                case 0:
                case 1: {
                    auto v = bytes(len, next);
                    const uint32_t pos = nubra_cs_rb_tell_tail(rb);
                    const int32_t rc = nubra_cs_rb_write(rb, v.data(), len);
                    if (len > size - model.size()) {
                        ASSERT_EQ(RB_PARAM_OVERFLOW, rc);
                        // Leaves only the switch, so the checks at the end of the step also
                        // confirm that a refused call changed nothing.
                        break;
                    }
                    ASSERT_EQ(RB_OK, rc);
                    marks.push_back({pos, next, written});
                    model.insert(model.end(), v.begin(), v.end());
                    written += len;
                    next = static_cast<uint8_t>(next + len);
                    break;
                }
                case 2: {
                    std::vector<uint8_t> out(len);
                    const int32_t rc = nubra_cs_rb_read(rb, out.data(), len);
                    if (len > model.size()) {
                        ASSERT_EQ(RB_PARAM_OVERFLOW, rc);
                        break;
                    }
                    ASSERT_EQ(RB_OK, rc);
                    ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
                    model.erase(model.begin(), model.begin() + len);
                    freed += len;
                    break;
                }
                case 3: {  // the upload path: in place, free, ask for the rest
                    // want holds what is still to be read, because n is overwritten by each call
                    // with the length of the piece.
                    uint32_t want = len, n = len;
                    uint8_t *p = nubra_cs_rb_read_no_cp(rb, &n);
                    if (want > model.size()) {
                        ASSERT_EQ(nullptr, p);
                        ASSERT_EQ(0u, n);
                        ASSERT_EQ(RB_OK, nubra_cs_rb_read_free(rb, want));
                        break;
                    }
                    // With size 7, head 5 and 4 bytes wanted, the first piece is 2 bytes at
                    // positions 5 and 6; after the free the head is 0 and the second piece gives
                    // the other 2.
                    while (want > 0) {
                        ASSERT_NE(nullptr, p);
                        ASSERT_GT(n, 0u);
                        ASSERT_LE(n, want);
                        ASSERT_TRUE(std::equal(p, p + n, model.begin()));
                        ASSERT_EQ(RB_OK, nubra_cs_rb_read_free(rb, n));
                        model.erase(model.begin(), model.begin() + n);
                        freed += n;
                        want -= n;
                        n = want;
                        if (want) p = nubra_cs_rb_read_no_cp(rb, &n);
                    }
                    break;
                }
                case 4: {  // the packers' path: fill the free space in place, then commit
                    cs_rb_space sp{};
                    ASSERT_EQ(RB_OK, nubra_cs_rb_write_space(rb, &sp));
                    ASSERT_EQ(size - model.size(), sp.first_len + sp.second_len);
                    ASSERT_EQ(rb->buf + nubra_cs_rb_tell_tail(rb), sp.first);
                    if (len > size - model.size()) {
                        ASSERT_EQ(RB_PARAM_OVERFLOW, nubra_cs_rb_write_commit(rb, len));
                        break;
                    }
                    const auto v = bytes(len, next);
                    // With size 7, an empty ring and the tail at 5, first_len is 2; a write of 4
                    // puts 2 bytes there and 2 at sp.second. If all fits in the first piece, the
                    // second copy has an empty range.
                    const uint32_t in_first = std::min(len, sp.first_len);
                    std::copy(v.begin(), v.begin() + in_first, sp.first);
                    std::copy(v.begin() + in_first, v.end(), sp.second);
                    // The tail must be read before the commit, which moves it past the new bytes.
                    marks.push_back({nubra_cs_rb_tell_tail(rb), next, written});
                    ASSERT_EQ(RB_OK, nubra_cs_rb_write_commit(rb, len));
                    model.insert(model.end(), v.begin(), v.end());
                    written += len;
                    next = static_cast<uint8_t>(next + len);
                    break;
                }
                default:
                    if (rng() % 20 == 0) {
                        ASSERT_EQ(RB_OK, nubra_cs_rb_reset(rb));
                        // Has to come before the clear, while the model still knows how many bytes
                        // are dropped.
                        freed += model.size();
                        model.clear();
                    }
                    break;
            }
            while (!marks.empty() && marks.front().offset < freed) marks.pop_front();
            // Marks whose first byte was freed are gone by now, even if the rest of that write is
            // still stored, since that storage byte may already hold newer data.
            for (const Mark &m : marks) ASSERT_EQ(m.first, rb->buf[m.pos]);
            ASSERT_EQ(model.size(), nubra_cs_rb_get_used_size(rb));
            ASSERT_EQ(size - model.size(), nubra_cs_rb_get_free_size(rb));
            // With size 7, head 5 and 4 bytes stored, the tail is 9 % 7 = 2. In a full ring it
            // equals the head.
            ASSERT_EQ((nubra_cs_rb_tell_head(rb) + model.size()) % size, nubra_cs_rb_tell_tail(rb));
            ASSERT_LT(nubra_cs_rb_tell_head(rb), size);
            ASSERT_EQ(model.empty(), nubra_cs_rb_is_empty(rb) != 0);
            ASSERT_EQ(model.size() == size, nubra_cs_rb_is_full(rb) != 0);
        }
        nubra_cs_rb_exit(&rb);
    }
}

// A packer thread writing (by copy, or in place and committed) while an upload thread reads
// in place and frees: the byte stream arrives whole and in order.
TEST(RingThreads, InPlaceReaderSeesTheWholeStream) {
    cs_rb_handle *rb = nullptr;
    ASSERT_EQ(RB_OK, nubra_cs_rb_init(&rb, 4096));
    constexpr uint64_t kTotal = 2000000;
    std::thread writer([&] {
        uint64_t sent = 0;
        std::mt19937 rng(1);
        while (sent < kTotal) {
            // The last write is cut so that the stream ends exactly at kTotal. At most 700 bytes
            // are written at once, well under the 4096 of the ring, so a refused write fits once
            // the reader has freed enough.
            const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 700, kTotal - sent));
            std::vector<uint8_t> v(len);
            // The value depends only on the stream offset, so the reader can work it out by
            // itself: offset 9 gives 279, stored as 23.
            for (uint32_t i = 0; i < len; i++) v[i] = static_cast<uint8_t>((sent + i) * 31);
            bool written = false;
            if (rng() % 2) {
                cs_rb_space sp{};
                // This is the only writing thread and the reader can only add free space, so the
                // pieces stay free until the commit.
                nubra_cs_rb_write_space(rb, &sp);
                if (sp.first_len + sp.second_len >= len) {
                    const uint32_t in_first = std::min(len, sp.first_len);
                    std::copy(v.begin(), v.begin() + in_first, sp.first);
                    std::copy(v.begin() + in_first, v.end(), sp.second);
                    written = nubra_cs_rb_write_commit(rb, len) == RB_OK;
                }
            } else {
                written = nubra_cs_rb_write(rb, v.data(), len) == RB_OK;
            }
            if (written) {
                // sent moves only on success; after a refusal the loop starts again at the same
                // offset with a new random length.
                sent += len;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint64_t got = 0;
    bool ok = true;
    while (got < kTotal) {  // drains to the end even after a mismatch, so the writer finishes
        // Only this thread frees, so the used size can't shrink before the read below and the
        // request is not refused for lack of data. It may still come back shorter at the end of
        // the storage, so the free and got use the returned n.
        uint32_t n = std::min<uint32_t>(nubra_cs_rb_get_used_size(rb), 1500);
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        const uint8_t *p = nubra_cs_rb_read_no_cp(rb, &n);
        for (uint32_t i = 0; i < n && ok; i++) ok = p[i] == static_cast<uint8_t>((got + i) * 31);
        // Must follow the comparison: once freed, these bytes may be overwritten by the writer.
        nubra_cs_rb_read_free(rb, n);
        got += n;
    }
    // The writer uses rb by reference, so it has to finish before the ring is released.
    writer.join();
    EXPECT_TRUE(ok) << "mismatch near byte " << got;
    EXPECT_EQ(kTotal, got);
    nubra_cs_rb_exit(&rb);
}

}  // namespace
