// A stand-in for the outside IPFS services the server reads from: a node's
// RPC ("/api/v0/block/get", "/api/v0/cat", by POST or GET) and a gateway's
// "/ipfs/{cid}?format=raw", all on one loopback port. It answers from the
// blocks and files given to it; switches make it answer wrongly, too
// large, with an error page, slowly (until released) or stall mid-body.
// Every request target is recorded. Thread-safe; one per test.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quillory::ipfs_test {

enum class Mode {
  serve,      // the block or file when held, else 404 with an HTML page
  not_found,  // 404 with an HTML page titled "Not Found"
  wrong,      // 200 with bytes that do not hash to the CID
  too_large,  // 200 declaring (and sending) 4,194,305 bytes
  hang,       // no answer until release() or destruction
  stall,      // 200, the first 5 bytes of the answer, then silence until release
};

// A loopback URL with nothing listening behind it.
std::string dead_url();

class Standin {
 public:
  Standin();
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

  // What block/get and the gateway answer for a CID (canonical text).
  void put_block(const std::string& cid, std::string bytes);
  // What cat answers for a CID.
  void put_file(const std::string& cid, std::string bytes);
  void set_mode(Mode m);      // block/get and gateway requests
  void set_cat_mode(Mode m);  // cat requests

  // "METHOD target" of every request so far, in arrival order.
  std::vector<std::string> requests() const;
  // Requests now waiting in hang or stall mode.
  std::size_t waiting() const;
  // Lets every waiting request go on (hang answers 504, stall ends its body).
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Srv;
  std::unique_ptr<Srv> srv_;
};

}  // namespace quillory::ipfs_test
