#pragma once
// The comparison peers' figures of this orvela_bench run: BM_PeerScreen
// records each VNC server's, and BM_ConsoleScreen, registered after it, puts
// its own figures beside the best of them.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ov::bench {

class PeerFigures {
  public:
    enum class Better { Lower, Higher };
    struct Best {
        std::string peer;
        double value = 0;
    };

    // The one set of the process.
    static PeerFigures& shared() {
        static PeerFigures figures;
        return figures;
    }

    void record(const std::string& peer, const std::string& figure, double value) {
        std::lock_guard guard(lock_);
        byFigure_[figure][peer] = value;
    }

    // The best value any peer recorded for `figure`; none when no peer did.
    std::optional<Best> best(const std::string& figure, Better better) const {
        std::lock_guard guard(lock_);
        const auto found = byFigure_.find(figure);
        if (found == byFigure_.end()) return std::nullopt;
        std::optional<Best> best;
        for (const auto& [peer, value] : found->second) {
            const bool beats =
                !best || (better == Better::Lower ? value < best->value : value > best->value);
            if (beats) best = Best{peer, value};
        }
        return best;
    }

  private:
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, double>> byFigure_;  // figure, peer: value
};

}  // namespace ov::bench
