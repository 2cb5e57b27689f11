#pragma once

// What the clients saw: answers right, wrong and missing, latency, and
// whether a start or stop was under way meanwhile.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace brimlox::soak {

// Marks the time while a start or a stop is under way: a get_status asked
// then waits for it by design, so its latency is reported apart.
class CoreCommands {
public:
    class Scope {
    public:
        explicit Scope(CoreCommands& commands) : commands_(commands) {
            commands_.changes_.fetch_add(1);
            commands_.underWay_.fetch_add(1);
        }
        ~Scope() {
            commands_.underWay_.fetch_sub(1);
            commands_.changes_.fetch_add(1);
        }

    private:
        CoreCommands& commands_;
    };
    struct Mark {
        long long changes;
        bool underWay;
    };
    Mark mark() const { return {changes_.load(), underWay_.load() > 0}; }
    // Whether a command was under way at any time between the mark and now.
    bool overlapped(const Mark& since) const { return since.underWay || changes_.load() != since.changes; }

private:
    std::atomic<long long> changes_{0};
    std::atomic<int> underWay_{0};
};

struct Answers {
    std::atomic<long long> right{0};
    std::atomic<long long> wrong{0};
    std::atomic<long long> unanswered{0};
    std::atomic<long long> worstOutsideUs{0};  // latency with no start or stop under way
    std::atomic<long long> worstDuringUs{0};
    std::mutex examplesMutex;
    std::vector<std::string> examples;  // the first wrong answers; guarded by examplesMutex

    void judge(bool isRight, const std::string& what) {
        if (isRight) {
            right.fetch_add(1);
            return;
        }
        wrong.fetch_add(1);
        std::lock_guard lock(examplesMutex);
        if (examples.size() < 5) examples.push_back(what.substr(0, 200));
    }
    void noAnswer(const std::string& what) {
        unanswered.fetch_add(1);
        std::lock_guard lock(examplesMutex);
        if (examples.size() < 5) examples.push_back("no answer: " + what.substr(0, 200));
    }
};

}  // namespace brimlox::soak
