/*
 * Runs mtr through Lab::run and turns its JSON into Hub entries. Standard error arrives in the
 * same text, so a warning there spoils the parse and leaves ok false, with the raw output kept for
 * the message.
 */
#include "mtr_tool.hpp"

#include <boost/json.hpp>
#include <sstream>

#include "json_text.hpp"

namespace netlab {

MtrReport runMtr(const Lab& lab, const std::string& target, int count, double interval,
                 const std::vector<std::string>& options) {
  // A stream writes 0.2 as "0.2", where std::to_string would give "0.200000".
  std::ostringstream spacing;
  spacing << interval;
  std::vector<std::string> argv = {"mtr", "-n", "--json", "-c", std::to_string(count),
                                   "-i", spacing.str()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(target);
  // Twice the probing time plus 30 seconds: 100 rounds 0.1 apart get 30 + 20 = 50 seconds.
  const auto limit = std::chrono::seconds(30 + static_cast<int>(count * interval * 2));
  Ran ran = lab.run("host", argv, limit);
  MtrReport report;
  report.output = ran.output;
  const boost::json::value parsed = parseJson(ran.output);
  // Each step down yields null if the level above is missing or of another type; the pointers
  // refer into `parsed`.
  const auto* root = parsed.if_object();
  const auto* inner = root != nullptr && root->contains("report") ? root->at("report").if_object() : nullptr;
  const auto* hubs = inner != nullptr && inner->contains("hubs") ? inner->at("hubs").if_array() : nullptr;
  if (ran.status != 0 || hubs == nullptr) return report;
  for (const auto& entry : *hubs) {
    const auto& hub = entry.as_object();
    report.hubs.push_back(Hub{std::string(hub.at("host").as_string()),
                              hub.at("Loss%").to_number<double>(),
                              static_cast<int>(hub.at("Snt").to_number<double>())});
  }
  report.ok = true;
  return report;
}

std::vector<std::string> hostsOf(const std::vector<Hub>& hubs) {
  std::vector<std::string> hosts;
  for (const Hub& hub : hubs) hosts.push_back(hub.host);
  return hosts;
}

}  // namespace netlab
