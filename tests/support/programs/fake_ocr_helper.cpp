// A stand-in OCR helper for the process manager's tests. It reads its behaviour from
// "fake-helper.json" in its working folder, again for every request, so a test can change it
// between requests:
//   "banner":  a line printed on standard output at start-up (not JSON)
//   "stderr":  lines printed on standard error at start-up
//   "mode":    "reply" (default), "late" (reply after "delay_ms"), "crlf" (reply ended by CR LF),
//              "invalid_utf8" (bytes that are not UTF-8), "exit" (end without a reply),
//              "blank_first" (a line of spaces, then the reply), "echo" (a reply whose one box
//              reads the request's image path, after "delay_ms" when given)
//   "reply":   the reply line, printed as written (default {"code":100,"data":[]})
// Each start appends its pid to "starts.log"; each request line is appended to "requests.log".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json config() {
  std::ifstream in("fake-helper.json");
  if (!in) return nlohmann::json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::ofstream("starts.log", std::ios::app) << ::getpid() << "\n";
  auto c = config();
  if (c.contains("banner")) out(c["banner"].get<std::string>() + "\n");
  if (c.contains("stderr")) {
    for (const auto& l : c["stderr"]) std::fprintf(stderr, "%s\n", l.get<std::string>().c_str());
    std::fflush(stderr);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::ofstream("requests.log", std::ios::app) << line << "\n";
    c = config();
    const std::string mode = c.value("mode", "reply");
    const std::string reply = c.value("reply", R"({"code":100,"data":[]})");
    if (mode == "exit") return 0;
    if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(c.value("delay_ms", 1000)));
    if (mode == "echo") {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.value("delay_ms", 0)));
      auto request = nlohmann::json::parse(line, nullptr, false);
      const std::string path = request.is_object() ? request.value("image_path", "") : "";
      nlohmann::json box = nlohmann::json::array({{0, 0}, {10, 0}, {10, 5}, {0, 5}});
      out(nlohmann::json{{"code", 100}, {"data", {{{"box", box}, {"score", 1.0}, {"text", path}}}}}.dump() + "\n");
      continue;
    }
    if (mode == "invalid_utf8") {
      out("\xff\xfe{}\n");
    } else if (mode == "crlf") {
      out(reply + "\r\n");
    } else if (mode == "blank_first") {
      out("    \n" + reply + "\n");
    } else {
      out(reply + "\n");
    }
  }
  return 0;
}
