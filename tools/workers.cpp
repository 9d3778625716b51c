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
#include "reportframe.h"

namespace kestra::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The bar appears once the work has taken this long, so short runs stay
// quiet, and is redrawn at most every tenth of a second.
constexpr auto kQuietStart = std::chrono::milliseconds(800);
constexpr auto kRedraw = std::chrono::milliseconds(100);

class ProgressBar {
public:
    ProgressBar(double total, bool wanted) : total_(total), enabled_(wanted && isatty(STDERR_FILENO)) {}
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
    static int Columns() {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        return 80;
    }

    void Draw(Clock::time_point now) {
        double fraction = total_ <= 0 ? 1.0 : std::clamp(done_ / total_, 0.0, 1.0);
        long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
        std::string line = ProgressLine(Columns(), fraction, seconds);
        if (line.empty()) {
            Clear();
            return;
        }
        // Drawn over the last bar, and what a wider one left erased.
        line = "\r" + line + "\033[K";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        shown_ = true;
        drawn_ = now;
    }

    double total_;
    bool enabled_;
    double done_ = 0;
    bool shown_ = false;
    Clock::time_point start_ = Clock::now();
    Clock::time_point drawn_{};
};

class DirectReporter : public Reporter {
public:
    DirectReporter(ProgressBar& bar, FILE* out) : bar_(bar), out_(out) {}
    void Say(const Report& report) override {
        const bool toError = ToStandardError(report);
        if (toError) std::fflush(stdout);
        for (const std::string& line : ReportLines(report)) bar_.Print(toError ? stderr : out_, line);
    }
    // Progress of the unit now running, over `before` of the whole done.
    void Start(double before, double weight) {
        before_ = before;
        weight_ = weight;
    }
    void Progress(double fraction) override { bar_.Update(before_ + weight_ * std::clamp(fraction, 0.0, 1.0)); }

private:
    ProgressBar& bar_;
    FILE* out_;
    double before_ = 0;
    double weight_ = 0;
};

// Worker to parent: frames of a kind (1 byte), the unit's number and the
// payload's length (4 bytes each, little-endian), then the payload:
//   kReport    a report (EncodeReport)
//   kProgress  the fraction of the unit done, in millionths (4 bytes)
//   kPageDone  the unit's pages done (8 bytes), then what they came to (EncodeUnitResult)
//   kDone      what the unit came to (EncodeUnitResult)
enum class Frame : uint8_t { kReport, kProgress, kPageDone, kDone, kLast = kDone };
constexpr size_t kFrameHeaderBytes = 9;
// Far above any report (issues of a kind in many strips are said once).
constexpr uint32_t kMaxPayloadBytes = uint32_t(1) << 26;
constexpr double kProgressScale = 1e6;

void PutLittle(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

uint64_t GetLittle(std::string_view in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t(uint8_t(in[at + size_t(i)])) << (8 * i);
    return value;
}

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
    void Say(const Report& report) override { Send(Frame::kReport, EncodeReport(report)); }
    void Progress(double fraction) override {
        auto now = Clock::now();
        if (now - sent_ < kRedraw) return;
        sent_ = now;
        std::string payload;
        PutLittle(payload, uint32_t(std::clamp(fraction, 0.0, 1.0) * kProgressScale), 4);
        Send(Frame::kProgress, payload);
    }
    void PageDone(size_t pagesDone, const UnitResult& sofar) override {
        std::string payload;
        PutLittle(payload, pagesDone, 8);
        Send(Frame::kPageDone, payload + EncodeUnitResult(sofar));
    }
    void Done(const UnitResult& result) { Send(Frame::kDone, EncodeUnitResult(result)); }

private:
    void Send(Frame kind, const std::string& payload) {
        std::string frame;
        frame += char(kind);
        PutLittle(frame, index_, 4);
        PutLittle(frame, payload.size(), 4);
        frame += payload;
        if (payload.size() > kMaxPayloadBytes || !WriteAll(fd_, frame.data(), frame.size())) {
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
    // A worker removes its temporary file as SIGTERM stops it: the run
    // ends once they have (waited for two seconds at most, with calls that
    // are safe in a handler), so that no .part file outlives it.
    const struct timespec step {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < 200; ++waited) {
        bool left = false;
        for (int i = 0; i < kMaxWorkers; ++i) {
            if (workerPids[i] <= 0) continue;
            if (waitpid(workerPids[i], nullptr, WNOHANG) == 0)
                left = true;
            else
                workerPids[i] = 0;
        }
        if (!left) break;
        nanosleep(&step, nullptr);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    raise(signal);
}

struct Worker {
    int slot = 0;
    pid_t pid = -1;
    int jobs = -1;     // parent writes jobs here
    int results = -1;  // and reads frames here
    std::optional<size_t> current;  // the unit's number
    size_t pagesDone = 0;           // of the current unit, and what they came to
    UnitResult sofar;
    double fraction = 0;
    std::string inbox;
    bool rejected = false;  // sent a frame that does not hold: killed, what follows is not read
};

// Parent to worker: a unit to do, with the number that its frames carry.
struct Job {
    uint64_t id;
    Unit unit;
};

[[noreturn]] void WorkerLoop(int jobs, int results, UnitWork& work) {
    // Not the parent's handler, which stops the workers: a worker removes its
    // own temporary file. Ctrl-C reaches the parent, which sends SIGTERM.
    InstallCleanupHandlers();
    signal(SIGINT, SIG_IGN);
    PipeReporter reporter(results);
    Job job;
    while (ReadAll(jobs, &job, sizeof job)) {
        reporter.Start(uint32_t(job.id));
        UnitResult result;
        result.worst = Severity::kFailed;
        try {
            result = work.Run(job.unit, reporter);
        } catch (const std::exception& e) {
            Report report;
            report.form = Report::Form::kUnitError;
            report.text = e.what();
            reporter.Say(report);
        }
        reporter.Done(result);
    }
    std::fflush(nullptr);
    _exit(0);
}

// Signals that stop the parent stop its workers too; standard output closed
// (SIGPIPE) among them.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

class StopHandlers {
public:
    StopHandlers() {
        struct sigaction action {};
        action.sa_handler = StopWorkersAndDie;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &action, &old_[i]);
    }
    ~StopHandlers() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
    }
    StopHandlers(const StopHandlers&) = delete;
    StopHandlers& operator=(const StopHandlers&) = delete;

private:
    struct sigaction old_[std::size(kStopSignals)] {};
};

class Pool {
public:
    Pool(UnitWork& work, int workers, ProgressBar& bar, DirectReporter& reporter)
        : work_(work), bar_(bar), reporter_(reporter), workers_(size_t(workers)) {
        for (int i = 0; i < workers; ++i) workers_[size_t(i)].slot = i;
    }

    void Run() {
        StopHandlers handlers;
        for (Worker& w : workers_)
            if (next_ < work_.count()) Start(w);
        while (done_ < work_.count() && WaitAndReceive()) ShowProgress();
        for (Worker& w : workers_) Stop(w);
        // Nothing is left held (every unit has ended); were it, it is said.
        for (std::vector<Report>& held : held_)
            for (const Report& report : held) reporter_.Say(report);
    }

private:
    // Reports are said in the order of the units, as one process says them:
    // those of the first unit not yet ended as they come, those of later
    // units held until the units before them have ended.
    class UnitReporter : public Reporter {
    public:
        UnitReporter(Pool& pool, size_t unit) : pool_(pool), unit_(unit) {}
        void Say(const Report& report) override { pool_.Say(unit_, report); }

    private:
        Pool& pool_;
        size_t unit_;
    };

    void Say(size_t unit, const Report& report) {
        if (unit == said_) {
            reporter_.Say(report);
            return;
        }
        if (held_.size() <= unit) held_.resize(unit + 1);
        held_[unit].push_back(report);
    }

    // The unit has ended with `result`: the tally takes it in the units' order.
    void Ended(size_t unit, const UnitResult& result) {
        if (results_.size() <= unit) results_.resize(unit + 1);
        results_[unit] = result;
        while (said_ < results_.size() && results_[said_]) {
            const size_t ended = said_;
            UnitReporter reporter(*this, ended);
            work_.Finished(ended, *results_[ended], reporter);
            ++said_;
            if (said_ < held_.size()) {
                for (const Report& report : held_[said_]) reporter_.Say(report);
                held_[said_].clear();
                held_[said_].shrink_to_fit();
            }
        }
    }

    // Waits a little for frames or ends of workers and takes them; false
    // when there is nothing left to wait for.
    bool WaitAndReceive() {
        std::vector<pollfd> fds;
        std::vector<Worker*> owners;
        for (Worker& w : workers_)
            if (w.pid > 0) {
                fds.push_back({w.results, POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) return false;  // cannot happen: a dead worker is replaced while work is left
        int ready = poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR) return false;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) Receive(*owners[i]);
        return true;
    }

    void ShowProgress() {
        double progress = doneWeight_;
        for (const Worker& w : workers_)
            if (w.current) progress += work_.weight(*w.current) * w.fraction;
        bar_.Update(progress);
    }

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
        w.rejected = false;
        Assign(w);
    }

    void Assign(Worker& w) {
        w.current.reset();
        w.fraction = 0;
        w.pagesDone = 0;
        w.sofar = UnitResult{};
        if (next_ >= work_.count()) {
            if (w.jobs >= 0) close(w.jobs);  // no more work: the worker ends
            w.jobs = -1;
            return;
        }
        Job job{next_++, {}};
        job.unit = work_.unit(job.id);
        w.current = size_t(job.id);
        // A worker that died before taking it: Receive sees the end of its pipe.
        WriteAll(w.jobs, &job, sizeof job);
    }

    void Receive(Worker& w) {
        char buffer[1 << 14];
        ssize_t n = read(w.results, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n > 0) {
            if (w.rejected) return;
            w.inbox.append(buffer, size_t(n));
            Parse(w);
            return;
        }
        Bury(w);
    }

    // The worker is gone: its unit is lost, cleared up after, and another
    // worker takes its place while work is left.
    void Bury(Worker& w) {
        int status = 0;
        pid_t pid = w.pid;
        waitpid(pid, &status, 0);
        close(w.results);
        if (w.jobs >= 0) close(w.jobs);
        w.results = w.jobs = -1;
        w.pid = -1;
        workerPids[w.slot] = 0;
        if (!w.current) return;
        std::string why = w.rejected           ? std::string("sent a report that cannot be read, and was stopped")
                          : WIFSIGNALED(status) ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                                : "stopped with status " + std::to_string(WEXITSTATUS(status));
        size_t unit = *w.current;
        w.current.reset();
        // Its pages done and the one it died on; the rest are a unit to come.
        UnitReporter reporter(*this, unit);
        End(unit, work_.Died(unit, w.pagesDone, w.sofar, int(pid), why, reporter), double(w.pagesDone + 1));
        if (next_ < work_.count()) Start(w);
    }

    void End(size_t unit, const UnitResult& result, std::optional<double> weight = std::nullopt) {
        ++done_;
        doneWeight_ += weight.value_or(work_.weight(unit));
        Ended(unit, result);
    }

    // Frames come from another process: each is checked, and a worker that
    // sends one that does not hold is ended (its unit then fails as a
    // worker's death does).
    void Parse(Worker& w) {
        size_t at = 0;
        while (w.inbox.size() - at >= kFrameHeaderBytes) {
            const std::string_view inbox(w.inbox);
            const uint8_t kind = uint8_t(inbox[at]);
            const uint64_t index = GetLittle(inbox, at + 1, 4);
            const uint64_t length = GetLittle(inbox, at + 5, 4);
            if (kind > uint8_t(Frame::kLast) || length > kMaxPayloadBytes || !w.current || index != *w.current) {
                Reject(w);
                break;
            }
            if (w.inbox.size() - at - kFrameHeaderBytes < length) break;
            const std::string_view payload = inbox.substr(at + kFrameHeaderBytes, size_t(length));
            at += kFrameHeaderBytes + size_t(length);
            if (!Take(w, Frame(kind), payload)) {
                Reject(w);
                break;
            }
        }
        w.inbox.erase(0, std::min(at, w.inbox.size()));
    }

    bool Take(Worker& w, Frame kind, std::string_view payload) {
        switch (kind) {
            case Frame::kReport: {
                std::optional<Report> report = DecodeReport(payload);
                if (!report) return false;
                Say(*w.current, *report);
                return true;
            }
            case Frame::kProgress:
                if (payload.size() != 4) return false;
                w.fraction = std::clamp(double(GetLittle(payload, 0, 4)) / kProgressScale, 0.0, 1.0);
                return true;
            case Frame::kPageDone: {
                if (payload.size() < 8) return false;
                std::optional<UnitResult> sofar = DecodeUnitResult(payload.substr(8));
                if (!sofar) return false;
                w.pagesDone = size_t(GetLittle(payload, 0, 8));
                w.sofar = *sofar;
                return true;
            }
            case Frame::kDone: {
                std::optional<UnitResult> result = DecodeUnitResult(payload);
                if (!result) return false;
                End(*w.current, *result);
                Assign(w);
                return true;
            }
        }
        return false;
    }

    // What it sent no longer makes sense: it is stopped, and buried when its
    // socket ends.
    void Reject(Worker& w) {
        if (w.pid > 0) kill(w.pid, SIGKILL);
        w.rejected = true;
        w.inbox.clear();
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

    UnitWork& work_;
    ProgressBar& bar_;
    DirectReporter& reporter_;
    std::vector<Worker> workers_;
    size_t next_ = 0;
    size_t done_ = 0;
    size_t said_ = 0;                                // the first unit not yet ended in order
    std::vector<std::vector<Report>> held_;          // reports of later units
    std::vector<std::optional<UnitResult>> results_; // ended units
    double doneWeight_ = 0;
};

}  // namespace

std::string ProgressLine(int columns, double fraction, long seconds) {
    // One column is kept free: a line that fills the last one wraps on some
    // terminals, and a wrapped bar leaves a line behind at each redraw.
    int room = columns - 1;
    char tail[64];
    std::snprintf(tail, sizeof tail, " %3d%%  %ld:%02ld", int(std::clamp(fraction, 0.0, 1.0) * 100), seconds / 60,
                  seconds % 60);
    int barWidth = std::min(kWidestBar, room - 2 - int(std::strlen(tail)));
    if (columns < kMinColumns || barWidth < 1) return {};
    int filled = int(std::clamp(fraction, 0.0, 1.0) * barWidth);
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(barWidth - filled), '.') + "]" + tail;
}

void RunUnits(UnitWork& work, int workers, bool progress, FILE* out) {
    size_t count = work.count();
    double total = 0;
    for (size_t i = 0; i < count; ++i) total += work.weight(i);
    ProgressBar bar(total, progress);
    DirectReporter reporter(bar, out);
    workers = std::clamp(workers, 1, kMaxWorkers);
    if (workers == 1 || count <= 1) {
        double done = 0;
        for (size_t i = 0; i < count; ++i) {
            reporter.Start(done, work.weight(i));
            UnitResult result = work.Run(work.unit(i), reporter);
            done += work.weight(i);
            bar.Update(done);
            work.Finished(i, result, reporter);
        }
        return;
    }
    Pool pool(work, std::min<int>(workers, int(count)), bar, reporter);
    pool.Run();
}

}  // namespace kestra::tool
