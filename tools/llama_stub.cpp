// Stand-in for llama.cpp's llama-server: "--list-devices" prints device lines, otherwise it
// serves /health and /v1/chat/completions on --host/--port. QBL_LLAMA_STUB_MODE picks the
// behaviour: healthy (default; the first /health answers 503), exit (ends before it is
// healthy), unhealthy (/health always 503), slowstart (healthy 3 s after its start), slow
// (replies after 5 s), null (content null),
// fail (chat answers 500), huge (a content of 14 MB), long (a content of 30,000 characters),
// trickle (the reply a byte every 200 ms), endless (a reply that never ends), flood (the device
// listing goes on for 64 MiB after its first device, and names a second one at its end).
// QBL_LLAMA_STUB_DIR, when set, receives argv.txt and request.json, and list.txt a line "begin"
// and one "end" for each "--list-devices", which takes QBL_LLAMA_STUB_LIST_SECONDS (none by
// default) as a real one takes to look at its drivers.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char **argv) {
  const char *m = std::getenv("QBL_LLAMA_STUB_MODE");
  const std::string mode = m ? m : "healthy";
  const char *d = std::getenv("QBL_LLAMA_STUB_DIR");
  const std::string dir = d ? d : "";
  if (argc == 2 && std::string(argv[1]) == "--list-devices") {
    const auto note = [&](const char *line) {
      if (!dir.empty())
        std::ofstream(dir + "/list.txt", std::ios::app) << line << '\n';
    };
    note("begin");
    if (const char *s = std::getenv("QBL_LLAMA_STUB_LIST_SECONDS"))
      std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(s)));
    note("end");
    if (mode == "nogpu")
      return 0;
    if (mode == "flood") {
      std::printf("Available devices:\n  Vulkan0: Flood GPU (1024 MiB, 1000 MiB free)\n");
      const std::string filler(1023, '~');
      for (int i = 0; i < (64 << 10); ++i)
        std::printf("%s\n", filler.c_str());
      std::printf("  Vulkan1: Past The Bound (2048 MiB, 2000 MiB free)\n");
      return 0;
    }
    std::printf("Available devices:\n  Vulkan0: Test GPU(TM) One (768 MiB, 700 MiB free)\n"
                "  CPU: Some Processor (900 MiB)\n");
    std::fprintf(stderr, "CUDA1:Other Card(512 MiB)\nVulkan2: Card Without Figure\n");
    return 0;
  }
  std::string host = "127.0.0.1";
  int port = 0;
  if (!dir.empty()) {
    std::ofstream out(dir + "/argv.txt", std::ios::app);
    for (int i = 0; i < argc; ++i)
      out << argv[i] << '\n';
    out << "--\n";
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--host")
      host = argv[i + 1];
    if (std::string(argv[i]) == "--port")
      port = std::atoi(argv[i + 1]);
  }
  std::printf("stub llama-server mode %s port %d\n", mode.c_str(), port);
  std::fflush(stdout);
  if (mode == "exit")
    return 1;
  httplib::Server server;
  int health_calls = 0;
  const auto started = std::chrono::steady_clock::now();
  server.Get("/health", [&](const httplib::Request &, httplib::Response &res) {
    const bool loading =
        mode == "slowstart" && std::chrono::steady_clock::now() - started < std::chrono::seconds(3);
    const bool ok = mode != "unhealthy" && !loading && health_calls++ > 0;
    res.status = ok ? 200 : 503;
    res.set_content(ok ? R"({"status":"ok"})" : R"({"status":"loading model"})",
                    "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request &req, httplib::Response &res) {
    if (!dir.empty())
      std::ofstream(dir + "/request.json", std::ios::trunc) << req.body;
    if (mode == "slow")
      std::this_thread::sleep_for(std::chrono::seconds(5));
    if (mode == "fail") {
      res.status = 500;
      res.set_content(R"({"error":"boom"})", "application/json");
      return;
    }
    if (mode == "huge" || mode == "long") {
      const std::string content(mode == "huge" ? 14u << 20 : 30000u, 'x');
      res.set_content(R"({"choices":[{"message":{"content":")" + content + R"("}}]})",
                      "application/json");
      return;
    }
    if (mode == "endless") {
      res.set_chunked_content_provider(
          "application/json", [](std::size_t, httplib::DataSink &sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return sink.write(" ", 1);
          });
      return;
    }
    if (mode == "trickle") {
      const std::string reply = R"({"choices":[{"message":{"content":"$$x^{2}  +  1$$"}}]})";
      res.set_content_provider(reply.size(), "application/json",
                               [reply](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 return sink.write(reply.data() + offset, 1);
                               });
      return;
    }
    res.set_content(mode == "null" ? R"({"choices":[{"message":{"content":null}}]})"
                                   : R"({"choices":[{"message":{"content":"$$x^{2}  +  1$$"}}]})",
                    "application/json");
  });
  if (!server.listen(host, port))
    return 2;
}
