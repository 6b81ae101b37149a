#include "runner/run_metrics.hpp"

namespace velto {

RunMetrics& RunCounters() {
  static RunMetrics metrics;
  return metrics;
}

}  // namespace velto
