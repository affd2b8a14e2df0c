// A stand-in for the local inference server, for tests: records its command line beside itself
// ("<program>.argv", one argument a line), binds --host and --port (0: any free port, written to
// "<program>.port"), answers GET /health with {"status":"ok"} (503 {"status":"loading"} while
// "<program>.loading" exists), POST /v1/chat/completions as an OpenAI-compatible server (streamed
// when asked) naming the model file it serves, and ends with code 3 on GET /exit.
// A model file whose content begins with "crash" makes it end with code 3 at once, as a server
// that fails to load its model does. When "<program>.any-port" exists it binds any free port
// whatever --port says, so tests of the default port never take a fixed one.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

namespace {

void write_atomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::rename(tmp.c_str(), path.c_str());
}

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string recorded;
  for (const auto& a : args) recorded += a + "\n";
  write_atomically(self + ".argv", recorded);

  std::ifstream model(arg_after(args, "--model"), std::ios::binary);
  std::string head(5, '\0');
  if (model.read(head.data(), 5) && head == "crash") return 3;

  std::string host = arg_after(args, "--host");
  int port = std::atoi(arg_after(args, "--port").c_str());
  httplib::Server server;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (std::ifstream(self + ".loading")) {
      res.status = 503;
      res.set_content(R"({"status":"loading"})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  std::string served = arg_after(args, "--model");
  if (auto slash = served.find_last_of('/'); slash != std::string::npos) served = served.substr(slash + 1);
  const std::string answer = "本地模型 " + served + " 已收到";
  server.Post("/v1/chat/completions", [answer](const httplib::Request& req, httplib::Response& res) {
    // Enough of the protocol for a client: the text as one answer, or as two deltas.
    if (req.body.find("\"stream\":true") == std::string::npos) {
      res.set_content(R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" + answer + R"("}}]})",
                      "application/json");
      return;
    }
    auto delta = [](const std::string& piece) {
      return R"(data: {"choices":[{"index":0,"delta":{"content":")" + piece + "\"}}]}\n\n";
    };
    const std::string head = "本地模型 ";
    std::string body = delta(head) + delta(answer.substr(head.size()));
    body += "data: [DONE]\n\n";
    res.set_content(body, "text/event-stream");
  });
  server.Get("/exit", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("bye", "text/plain");
    std::exit(3);
  });
  if (std::ifstream(self + ".any-port")) port = 0;
  if (port == 0) {
    port = server.bind_to_any_port(host.c_str());
  } else if (!server.bind_to_port(host.c_str(), port)) {
    port = -1;
  }
  if (port < 0) return 2;
  write_atomically(self + ".port", std::to_string(port) + "\n");
  server.listen_after_bind();
  return 0;
}
