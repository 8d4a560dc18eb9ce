#pragma once
// A paired tablet's calls to the built program on loopback, from a LAN address of 127.0.0.0/8
// with the pairing token, and the parts of a file the program saved, for the end-to-end tests
// of the slide and document mirrors.
#include "app/tests/raw_http.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace qbl::testhttp {

// A member of a saved .pptx or .docx; empty when the package or the member is not there.
inline std::string zip_member(const std::filesystem::path &package, const std::string &name) {
  int err = 0;
  zip_t *z = zip_open(package.string().c_str(), ZIP_RDONLY, &err);
  if (!z)
    return "";
  zip_stat_t st;
  std::string data;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    data.assign(st.size, '\0');
    zip_file_t *f = zip_fopen(z, name.c_str(), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
  }
  zip_discard(z);
  return data;
}

// The calls of a tablet paired with token, to the program listening on port.
class TabletCalls {
public:
  using J = nlohmann::ordered_json;
  explicit TabletCalls(std::string token, const char *from = "127.0.0.2")
      : token_(std::move(token)), from_(from) {}

  int port = 0;

  Reply request(const std::string &method, const std::string &path, const std::string &body = {},
                const std::string &type = "application/json", const char *from = nullptr) const {
    return raw(port, tablet_request(port, method, path, token_, body, type), from ? from : from_);
  }
  // A call that must succeed, and its reply.
  J post(const std::string &path, const J &body) const {
    auto r = request("POST", path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.j();
  }
  J get(const std::string &path) const {
    auto r = request("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.j();
  }
  // A photo put on a slide, with the tablet's target as it sends it.
  Reply picture(const std::string &image, const std::string &target) const {
    const std::string b = "qblboundary";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"p.jpg\"\r\n"
                       "Content-Type: image/jpeg\r\n\r\n" +
                       image + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"target\"\r\n\r\n" + target +
                       "\r\n--" + b + "--\r\n";
    return request("POST", "/api/ppt/picture", body, "multipart/form-data; boundary=" + b);
  }

private:
  std::string token_;
  const char *from_;
};

} // namespace qbl::testhttp
