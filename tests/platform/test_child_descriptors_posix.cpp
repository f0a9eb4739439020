// What the program's children keep of its descriptors: a started child nothing but its streams, even where
// the system refuses close_range; the reader run as the user nothing at all, so no start waits for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "mossgate/platform/platform.h"
#include "support/call_filter.h"
#include "support/fail_safe.h"
#include "support/held_fork.h"
#include "support/in_a_child.h"
#include "support/invoked_by.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

constexpr char NO_FILTER[] = "the system does not let a process refuse its own calls";
constexpr unsigned NOBODY = 65534;

// The whole standard output of a finished child.
QByteArray output_of(platform::Platform::ChildProcess& child) {
    QByteArray output;
    char buffer[512];
    for (std::size_t n; (n = child.standard_output()->read(buffer, sizeof buffer)) != 0;)
        output.append(buffer, static_cast<qsizetype>(n));
    child.wait_for_exit(fail_safe());
    return output;
}

}  // namespace

// Where the system refuses close_range (an older kernel, a seccomp profile: ENOSYS, EPERM or EINVAL), a
// started child still gets none of the program's descriptors that lack O_CLOEXEC, one open above a soft limit
// lowered since among them.
TEST(ChildDescriptorsPosix, AStartedChildKeepsNoDescriptorWhereCloseRangeIsRefused) {
    for (const int error : {ENOSYS, EPERM, EINVAL}) {
        SCOPED_TRACE(error);
        const QByteArray found = in_a_child([error]() -> QByteArray {
            if (filter_calls(call_with(SYS_close_range),
                             SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)) < 0)
                return NO_FILTER;
            // Neither closes at an exec: the file, a pipe's two ends, and one far above the rest.
            const int file = ::open("/dev/null", O_RDONLY);
            int pipe_ends[2];
            if (file < 0 || ::pipe(pipe_ends) != 0) return "cannot open descriptors";
            const int high = ::fcntl(file, F_DUPFD, 900);
            if (high < 0) return "cannot copy a descriptor";
            // Lowered after it was opened, the soft limit no longer covers it (in this child of the test
            // only).
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot read the open-file limit";
            limit.rlim_cur = 256;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot lower the open-file limit";
            const QByteArray numbers = QByteArray::number(file) + ' ' + QByteArray::number(pipe_ends[0]) +
                                       ' ' + QByteArray::number(pipe_ends[1]) + ' ' +
                                       QByteArray::number(high);
            platform::Platform::ChildSpec spec;
            spec.program = QStringLiteral("/bin/sh");
            spec.arguments = {
                QStringLiteral("-c"),
                QStringLiteral("for fd in %1; do [ -e /proc/self/fd/$fd ] && echo \"kept $fd\"; done; "
                               "echo done")
                    .arg(QString::fromLatin1(numbers))};
            try {
                const auto child = platform::system_platform().start_hidden_child(spec);
                const QByteArray output = output_of(*child);
                return output == "done\n" ? QByteArray() : "the child printed: " + output;
            } catch (const std::exception& failure) {
                return QByteArray("the start failed: ") + failure.what();
            }
        });
        if (found == NO_FILTER) GTEST_SKIP() << NO_FILTER;
        EXPECT_EQ(found.toStdString(), "");
    }
}

// The reader that an elevated copy runs as the user is a fork of the program without an exec: holding the
// program's descriptors it would hold, among them, the exec report of a start under way, which then waits for
// the reader's end (up to the reader's bound, which then fails the read). Here a start's fork is held while a
// reader forks; the reader is then held at its open until the start has finished.
TEST(ChildDescriptorsPosix, AStartWaitsNotForAReaderRunAsTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "reads as another user: needs root";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString users = temp.filePath("users.pem");
    write_file(users, "the user's");
    ASSERT_TRUE(QFile::setPermissions(users, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

    const QByteArray found = in_a_child([&users]() -> QByteArray {
        const InvokedBy user(NOBODY);
        HeldFork held_start;
        if (!held_start.unavailable().empty()) return QByteArray::fromStdString(held_start.unavailable());

        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool read_done = false;
        int listener = -2;
        const auto mark = [&](auto change) {
            {
                std::lock_guard lock(mutex);
                change();
            }
            changed.notify_all();
        };
        const auto wait_for = [&](auto condition) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, fail_safe(), condition);
        };

        // The start: its spawner forks with the exec report's pipe open, and that fork is held.
        QByteArray start_failure;
        std::thread starting([&] {
            try {
                platform::Platform::ChildSpec spec;
                spec.program = QStringLiteral("/bin/true");
                const auto child = platform::system_platform().start_hidden_child(spec);
                mark([&] { started = true; });
                child->wait_for_exit(fail_safe());
            } catch (const std::exception& failure) {
                start_failure = failure.what();
                mark([&] { started = true; });
            }
        });
        if (!held_start.wait_until_began(fail_safe())) {
            held_start.release();
            starting.join();
            return "the start never forked";
        }

        // The reader: the thread that forks it gets a filter that holds the reader's open of the file.
        platform::Platform::UserFileRead read;
        std::thread reading([&] {
            const int made =
                filter_calls(call_with(SYS_openat, 2, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                             SECCOMP_RET_USER_NOTIF);
            mark([&] { listener = made; });
            if (made < 0) return;
            read = platform::system_platform().read_user_file(users, 64);
            mark([&] { read_done = true; });
        });
        wait_for([&] { return listener != -2; });
        if (listener < 0) {
            reading.join();
            held_start.release();
            starting.join();
            return NO_FILTER;
        }
        // The reader's open arrives, and stays unanswered for now.
        seccomp_notif call{};
        pollfd arrival{listener, POLLIN, 0};
        bool reader_held = ::poll(&arrival, 1, static_cast<int>(fail_safe().count())) == 1;
        while (reader_held && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            reader_held = errno == EINTR;
        held_start.release();
        wait_for([&] { return started || read_done; });
        bool start_before_read = false;
        {
            std::lock_guard lock(mutex);
            start_before_read = started && !read_done;
        }
        // Now the reader goes on.
        seccomp_notif_resp answer{};
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        reading.join();
        starting.join();
        ::close(listener);
        QByteArray report;
        if (!reader_held) report += "the reader's open was never held\n";
        if (!start_before_read) report += "the start waited for the reader\n";
        if (!start_failure.isEmpty()) report += "the start failed: " + start_failure + '\n';
        if (read.content != QByteArray("the user's"))
            report += "the reader read nothing: " + read.error.toLocal8Bit() + '\n';
        return report;
    });
    if (found == NO_FILTER) GTEST_SKIP() << NO_FILTER;
    EXPECT_EQ(found.toStdString(), "");
}
