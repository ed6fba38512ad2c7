// Media repository: upload, download (authenticated and legacy) and config.
#include "router.hpp"

namespace kiv::testserver {

namespace {

// Used both for the 413 check on upload and for the "m.upload.size" answer, so the two agree. It
// comes to 52,428,800 bytes, and a body of exactly that size still passes.
constexpr size_t kUploadLimit = 50 * 1024 * 1024;

// Serves the download routes and the thumbnail route alike, so a thumbnail is the full stored
// file, unscaled. Another server's name and an unknown id get the same 404.
Reply download(Call& c) {
  if (c.arg(1) != c.state.server_name) fail(404, "M_NOT_FOUND", "Not found");
  auto it = c.state.media.find(c.arg(2));
  if (it == c.state.media.end()) fail(404, "M_NOT_FOUND", "Not found");
  Reply r;
  r.raw = it->second.bytes;
  r.content_type = it->second.content_type;
  std::string name = c.arg(3).empty() ? it->second.filename : c.arg(3);
  // The name comes from the uploader: only plain characters reach the header.
  std::string safe;
  // Bytes of 0x80 and above are dropped too, so a"b.png becomes ab.png, and a name with nothing
  // left gives a bare "attachment".
  for (unsigned char ch : name)
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') safe += static_cast<char>(ch);
  r.headers.emplace("Content-Disposition",
                    safe.empty() ? "attachment" : "attachment; filename=\"" + safe + "\"");
  r.headers.emplace("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

void register_media(Router& r) {
  r.add("POST", "/_matrix/media/(?:v3|r0)/upload", [](Call& c) {
    c.auth();
    // The size is checked before the body is taken, so an oversized upload leaves no media entry.
    if (c.req.body.size() > kUploadLimit) fail(413, "M_TOO_LARGE", "Upload is too large");
    std::string id = c.state.random_id(24);
    Media m;
    m.bytes = c.take_body();
    m.content_type = c.req.get_header_value("Content-Type");
    if (m.content_type.empty()) m.content_type = "application/octet-stream";
    m.filename = c.query("filename");
    m.owner = c.user_id;
    c.state.media[id] = std::move(m);
    return Reply{200, {{"content_uri", "mxc://" + c.state.server_name + "/" + id}}};
  });
  r.add("GET", kClientV1 + "/media/download/([^/]+)/([^/]+)(?:/([^/]+))?", [](Call& c) {
    c.auth();
    return download(c);
  });
  // Registered without a wrapper that calls c.auth(), unlike the route above.
  r.add("GET", "/_matrix/media/(?:v3|r0)/download/([^/]+)/([^/]+)(?:/([^/]+))?", download);
  r.add("GET", kClientV1 + "/media/thumbnail/([^/]+)/([^/]+)", [](Call& c) {
    c.auth();
    return download(c);
  });
  auto config = [](Call& c) {
    c.auth();
    return Reply{200, {{"m.upload.size", kUploadLimit}}};
  };
  r.add("GET", "/_matrix/media/(?:v3|r0)/config", config);
  r.add("GET", kClientV1 + "/media/config", config);
}

}  // namespace kiv::testserver
