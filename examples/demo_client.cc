// demo_client NAME THREADS ROUNDS PAUSE_MS: a client of the trace library with
// a few threads that trace at every level through several sources, one round
// every PAUSE_MS milliseconds. Which records are written is the machine-wide configuration's
// choice: each source enables its own levels.
#include <commontracer/trace.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

class Pump {
 public:
  explicit Pump(int id) : id_(id) {}
  void Run(int round) {
    CT_TRACE_OBJ(this, "PLT\\PMP", TRACE_LEVEL_CALL, "Pump::Run(round %d)", round);
    pressure_ += 0.1;
    CT_TRACE_OBJ(this, "PLT\\PMP", TRACE_LEVEL_DEBUG, "pump %d: pressure %.1f bar", id_, pressure_);
    if (round % 5 == 4) CT_TRACE_OBJ(this, "PLT\\PMP", TRACE_LEVEL_WARNING, "pump %d: pressure high", id_);
  }

 private:
  int id_;
  double pressure_ = 1.0;
};

void Worker(const std::string& name, int thread, int rounds, int pause_ms) {
  Pump pump(thread);
  for (int round = 0; round < rounds; ++round) {
    CT_INFO("PLT", "%s/%d: round %d begins", name.c_str(), thread, round);
    pump.Run(round);
    CT_DEBUG("PLT\\VLV", "valve %d at %d %%", thread, (round * 7) % 100);  // Debug is off for the valves
    CT_CALL("PLT\\VLV", "Valve::Move(%d)", round);
    CT_HISTORY("PLT\\PMP", "%s/%d: %d rounds done", name.c_str(), thread, round + 1);
    if (round % 10 == 9) CT_ERROR("NET", "%s/%d: link lost, retrying", name.c_str(), thread);
    CT_INFO("NET", "packets sent: %d", round * 3);  // only Error and Warning for the network
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "client";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 3;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  const int pause_ms = argc > 4 ? std::atoi(argv[4]) : 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(Worker, name, t, rounds, pause_ms);
  for (std::thread& w : workers) w.join();
  return 0;
}
