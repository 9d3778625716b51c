#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "output.h"

namespace kestra::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The bar appears once the work has taken this long, so short runs stay
// quiet, and is redrawn at most every tenth of a second.
constexpr auto kQuietStart = std::chrono::milliseconds(800);
constexpr auto kRedraw = std::chrono::milliseconds(100);

class ProgressBar {
public:
    ProgressBar(size_t total, bool wanted) : total_(total), enabled_(wanted && isatty(STDERR_FILENO)) {}
    ~ProgressBar() { Clear(); }

    void Update(double done) {
        done_ = done;
        if (!enabled_) return;
        auto now = Clock::now();
        if (now - start_ < kQuietStart || now - drawn_ < kRedraw) return;
        Draw(now);
    }
    // Lines are printed with the bar taken away and put back after them.
    void Print(FILE* stream, const std::string& line) {
        bool shown = shown_;
        Clear();
        std::fputs(line.c_str(), stream);
        std::fputc('\n', stream);
        std::fflush(stream);
        if (shown) Draw(Clock::now());
    }
    void Clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    void Draw(Clock::time_point now) {
        int columns = 80;
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
        double fraction = total_ == 0 ? 1.0 : std::clamp(done_ / double(total_), 0.0, 1.0);
        long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
        char tail[96];
        std::snprintf(tail, sizeof tail, " %3d%%  %zu/%zu files  %ld:%02ld", int(fraction * 100),
                      size_t(std::min(done_, double(total_))), total_, seconds / 60, seconds % 60);
        int barWidth = std::max(10, columns - 3 - int(std::strlen(tail)) - 1);
        int filled = int(fraction * barWidth);
        std::string bar = "\r[" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '.') + "]" + tail;
        std::fputs(bar.c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
        drawn_ = now;
    }

    size_t total_;
    bool enabled_;
    double done_ = 0;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point drawn_{};
};

class DirectReporter : public Reporter {
public:
    DirectReporter(ProgressBar& bar, size_t& done) : bar_(bar), done_(done) {}
    void Out(const std::string& line) override { bar_.Print(stdout, line); }
    void Err(const std::string& line) override {
        std::fflush(stdout);
        bar_.Print(stderr, line);
    }
    void Progress(double fraction) override { bar_.Update(double(done_) + std::clamp(fraction, 0.0, 1.0)); }

private:
    ProgressBar& bar_;
    size_t& done_;
};

// Worker to parent: frames of a kind, the file index, a length and the bytes.
enum class Frame : uint8_t { kOut, kErr, kProgress, kDone };
struct FrameHeader {
    Frame kind;
    uint32_t index;
    uint32_t length;
};

bool WriteAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A socket, not a pipe: a peer that has died gives EPIPE, not SIGPIPE.
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

class PipeReporter : public Reporter {
public:
    explicit PipeReporter(int fd) : fd_(fd) {}
    void Start(uint32_t index) { index_ = index; }
    void Out(const std::string& line) override { Send(Frame::kOut, line); }
    void Err(const std::string& line) override { Send(Frame::kErr, line); }
    void Progress(double fraction) override {
        auto now = Clock::now();
        if (now - sent_ < kRedraw) return;
        sent_ = now;
        Send(Frame::kProgress, std::to_string(std::clamp(fraction, 0.0, 1.0)));
    }
    void Done(Severity severity) { Send(Frame::kDone, std::string(1, char(severity))); }

private:
    void Send(Frame kind, const std::string& payload) {
        FrameHeader header{kind, index_, uint32_t(payload.size())};
        if (!WriteAll(fd_, &header, sizeof header) || !WriteAll(fd_, payload.data(), payload.size())) {
            // The parent is gone: nobody is waiting for this file any more.
            RemovePendingTemporary();
            _exit(3);
        }
    }
    int fd_;
    uint32_t index_ = 0;
    Clock::time_point sent_{};
};

// The workers' process ids, for the parent's signal handler.
constexpr int kMaxWorkers = 256;
volatile pid_t workerPids[kMaxWorkers];

void StopWorkersAndDie(int signal) {
    for (int i = 0; i < kMaxWorkers; ++i)
        if (workerPids[i] > 0) kill(workerPids[i], SIGTERM);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

struct Worker {
    int slot = 0;
    pid_t pid = -1;
    int jobs = -1;     // parent writes file indices here
    int results = -1;  // and reads frames here
    std::optional<size_t> current;
    double fraction = 0;
    std::string inbox;
};

[[noreturn]] void WorkerLoop(int jobs, int results, const FileWorkFunction& work) {
    // Not the parent's handler, which stops the workers: a worker removes its
    // own temporary file. Ctrl-C reaches the parent, which sends SIGTERM.
    InstallCleanupHandlers();
    signal(SIGINT, SIG_IGN);
    PipeReporter reporter(results);
    uint64_t index;
    while (ReadAll(jobs, &index, sizeof index)) {
        reporter.Start(uint32_t(index));
        Severity severity = Severity::kFailed;
        try {
            severity = work(size_t(index), reporter);
        } catch (const std::exception& e) {
            reporter.Err(std::string("error: ") + e.what());
        }
        reporter.Done(severity);
    }
    std::fflush(nullptr);
    _exit(0);
}

class Pool {
public:
    Pool(const std::vector<std::string>& names, int workers, ProgressBar& bar, const FileWorkFunction& work)
        : count_(names.size()), names_(names), bar_(bar), work_(work), workers_(size_t(workers)) {
        for (int i = 0; i < workers; ++i) workers_[size_t(i)].slot = i;
    }

    Severity Run() {
        struct sigaction action {};
        action.sa_handler = StopWorkersAndDie;
        sigemptyset(&action.sa_mask);
        struct sigaction oldInt {}, oldTerm {}, oldHup {}, oldPipe {};
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
        sigaction(SIGHUP, &action, &oldHup);
        sigaction(SIGPIPE, &action, &oldPipe);  // standard output closed: stop the workers too

        for (Worker& w : workers_)
            if (next_ < count_) Start(w);
        while (done_ < count_) {
            std::vector<pollfd> fds;
            std::vector<Worker*> owners;
            for (Worker& w : workers_)
                if (w.pid > 0) {
                    fds.push_back({w.results, POLLIN, 0});
                    owners.push_back(&w);
                }
            if (fds.empty()) break;  // cannot happen: a dead worker is replaced while work is left
            int ready = poll(fds.data(), fds.size(), 100);
            if (ready < 0 && errno != EINTR) break;
            for (size_t i = 0; i < fds.size(); ++i)
                if (fds[i].revents != 0) Receive(*owners[i]);
            double progress = double(done_);
            for (const Worker& w : workers_)
                if (w.current) progress += w.fraction;
            bar_.Update(progress);
        }
        for (Worker& w : workers_) Stop(w);
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGHUP, &oldHup, nullptr);
        sigaction(SIGPIPE, &oldPipe, nullptr);
        return worst_;
    }

private:
    void Start(Worker& w) {
        int jobs[2], results[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, jobs) != 0)
            throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, results) != 0) {
            close(jobs[0]);
            close(jobs[1]);
            throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) throw ToolError(std::string("cannot start a worker: ") + std::strerror(errno));
        if (pid == 0) {
            for (Worker& other : workers_) {
                if (other.jobs >= 0) close(other.jobs);
                if (other.results >= 0) close(other.results);
                other.pid = -1;
            }
            for (int i = 0; i < kMaxWorkers; ++i) workerPids[i] = 0;
            close(jobs[1]);
            close(results[0]);
            WorkerLoop(jobs[0], results[1], work_);
        }
        close(jobs[0]);
        close(results[1]);
        w.pid = pid;
        workerPids[w.slot] = pid;
        w.jobs = jobs[1];
        w.results = results[0];
        w.inbox.clear();
        Assign(w);
    }

    void Assign(Worker& w) {
        w.current.reset();
        w.fraction = 0;
        if (next_ >= count_) {
            if (w.jobs >= 0) close(w.jobs);  // no more work: the worker ends
            w.jobs = -1;
            return;
        }
        uint64_t index = next_++;
        w.current = size_t(index);
        if (!WriteAll(w.jobs, &index, sizeof index)) {
            // It died before taking the file; Receive sees the end of its pipe.
            return;
        }
    }

    void Receive(Worker& w) {
        char buffer[1 << 14];
        ssize_t n = read(w.results, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n > 0) {
            w.inbox.append(buffer, size_t(n));
            Parse(w);
            return;
        }
        // The worker is gone.
        int status = 0;
        waitpid(w.pid, &status, 0);
        close(w.results);
        if (w.jobs >= 0) close(w.jobs);
        w.results = w.jobs = -1;
        w.pid = -1;
        workerPids[w.slot] = 0;
        if (w.current) {
            std::string why = WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                  : "stopped with status " + std::to_string(WEXITSTATUS(status));
            bar_.Print(stderr, names_[*w.current] + ": error: the worker decoding it " + why);
            worst_ = Severity::kFailed;
            w.current.reset();
            ++done_;
            if (next_ < count_) Start(w);
        }
    }

    void Parse(Worker& w) {
        while (w.inbox.size() >= sizeof(FrameHeader)) {
            FrameHeader header;
            std::memcpy(&header, w.inbox.data(), sizeof header);
            if (w.inbox.size() < sizeof header + header.length) return;
            std::string payload = w.inbox.substr(sizeof header, header.length);
            w.inbox.erase(0, sizeof header + header.length);
            switch (header.kind) {
                case Frame::kOut: bar_.Print(stdout, payload); break;
                case Frame::kErr:
                    std::fflush(stdout);
                    bar_.Print(stderr, payload);
                    break;
                case Frame::kProgress: w.fraction = std::strtod(payload.c_str(), nullptr); break;
                case Frame::kDone:
                    worst_ = std::max(worst_, payload.empty() ? Severity::kFailed : Severity(payload[0]));
                    ++done_;
                    Assign(w);
                    break;
            }
        }
    }

    void Stop(Worker& w) {
        if (w.jobs >= 0) close(w.jobs);
        w.jobs = -1;
        if (w.pid > 0) {
            int status;
            waitpid(w.pid, &status, 0);
            workerPids[w.slot] = 0;
        }
        if (w.results >= 0) close(w.results);
        w.results = -1;
        w.pid = -1;
    }

    size_t count_;
    const std::vector<std::string>& names_;
    ProgressBar& bar_;
    const FileWorkFunction& work_;
    std::vector<Worker> workers_;
    size_t next_ = 0;
    size_t done_ = 0;
    Severity worst_ = Severity::kOk;
};

}  // namespace

Severity RunAll(const std::vector<std::string>& names, int workers, bool progress, const FileWorkFunction& work) {
    size_t count = names.size();
    ProgressBar bar(count, progress);
    workers = std::clamp(workers, 1, kMaxWorkers);
    if (workers == 1 || count <= 1) {
        size_t done = 0;
        DirectReporter reporter(bar, done);
        Severity worst = Severity::kOk;
        for (; done < count; ++done) {
            worst = std::max(worst, work(done, reporter));
            bar.Update(double(done + 1));
        }
        return worst;
    }
    Pool pool(names, std::min<int>(workers, int(count)), bar, work);
    return pool.Run();
}

}  // namespace kestra::tool
