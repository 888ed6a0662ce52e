// The update service's state and its command queue.
#include <update/update.h>

#include <logsink/message.h>
#include <notifyhub/notifyhub.h>
#include <textutil/textutil.h>

#include <condition_variable>
#include <mutex>

namespace {

struct Job {
  uint32_t command;
  std::vector<std::string> addresses;
  std::string commandId;
};

struct State {
  std::mutex lock;
  std::condition_variable idle;
  bool running = false;
  uint32_t inFlight = 0;
  std::string state = "idle";
  std::string message;
  std::string lastCommandId;
  bool changed = true;
  uint64_t stamp = 0;  // the front ends' stamp: grows with every command's outcome
  update::callbacks_t callbacks;
};

State& state() {
  static State s;
  return s;
}

const char* commandName(uint32_t command) {
  switch (command) {
    case 0:
      return "update-check";
    case 1:
      return "update-download";
    case 2:
      return "update-install";
    default:
      return "unknown";
  }
}

void runJob(em_call_t* call) {
  Job* job = static_cast<Job*>(call->data);
  State& s = state();
  if (call->stop == 0) {
    std::string addresses;
    for (const std::string& a : job->addresses) addresses += (addresses.empty() ? "" : " ") + a;
    {
      TLogMessage m(367);
      m.text(commandName(job->command));
      m.text(addresses);
    }
    // Nothing can be verified, so nothing is fetched or installed.
    const std::string reason =
        job->command <= 2 ? std::string("refused: no verifiable update format") : std::string("unknown update command");
    {
      TLogMessage m(366);
      m.text(std::string(commandName(job->command)) + " " + reason);
    }
    std::string document;
    {
      std::lock_guard<std::mutex> g(s.lock);
      s.state = job->command <= 2 ? "refused" : "unknown";
      s.message = reason;
      s.lastCommandId = job->commandId;
      s.changed = true;
      ++s.stamp;
    }
    update::get_status_xml(document);
    bool (*report)(const std::string&, const std::string&);
    {
      std::lock_guard<std::mutex> g(s.lock);
      report = s.callbacks.status;
    }
    if (report != nullptr) report(job->commandId, document);
  }
  delete job;
  std::lock_guard<std::mutex> g(s.lock);
  --s.inFlight;
  s.idle.notify_all();
}

}  // namespace

namespace update {

void init() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.running = true;
}

void fini() {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  s.running = false;
  s.idle.wait(g, [&] { return s.inFlight == 0; });
}

callbacks_t& callbacks() { return state().callbacks; }

void get_status(std::string& stateText, std::string& message, bool full) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  stateText.clear();
  message.clear();
  if (!s.changed && !full) return;
  stateText = "update_state=" + s.state;
  if (!s.message.empty()) message = "update_msg=" + s.message;
  s.changed = false;
}

uint64_t get_client_status(uint64_t since, std::string& refusal) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.stamp != since) refusal = s.message;
  return s.stamp;
}

void get_status_xml(std::string& out) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  out += "<update-status state=\"" + xml_escape(s.state) + "\" message=\"" + xml_escape(s.message) +
         "\" command-id=\"" + xml_escape(s.lastCommandId) + "\" />\n";
}

void process_async(uint32_t command, const std::vector<std::string>& addresses, const std::string& commandId, uint16_t,
                   const std::string&, const std::string&, const idref*) {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.running) return;
    ++s.inFlight;
  }
  EM_AsyncCall(runJob, new Job{command <= 2 ? command : 5, addresses, commandId});
}

}  // namespace update
