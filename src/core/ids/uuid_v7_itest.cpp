#include <algorithm>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ids/uuid_v7.hpp"

namespace drovanel::uuid_v7_itest {

// Random bits are drawn in batches; a forked child must not reuse the batch its parent goes on using.
TEST(UuidV7, ForkedChildDrawsOtherRandomBitsThanItsParent) {
    generate_uuid_v7();  // leaves the rest of a batch in this thread's pool
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Uuid uuid = generate_uuid_v7();
        const bool is_written =
            write(pipe_ends[1], uuid.data(), uuid.size()) == static_cast<ssize_t>(uuid.size());
        _exit(is_written ? 0 : 1);
    }
    close(pipe_ends[1]);
    const Uuid parent_uuid = generate_uuid_v7();
    Uuid child_uuid{};
    const ssize_t got = read(pipe_ends[0], child_uuid.data(), child_uuid.size());
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(child_uuid.size()));
    // Bytes 6 to 15 are the random part (with the version and variant bits among them).
    EXPECT_FALSE(std::equal(parent_uuid.begin() + 6, parent_uuid.end(), child_uuid.begin() + 6));
}

}  // namespace drovanel::uuid_v7_itest
