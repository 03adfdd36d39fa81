// How the data server answers a request, apart from the protocol that carried it: both the TCP host
// protocol and the pipe frames hand the plain request record to a handler and send back what it gives.
// Another dispatcher (one that answers from a database, say) plugs in here without touching either
// protocol; the --handler option chooses it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lw::data_server {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // request: one whole plain record (tag, u32 length, fields). True with *reply set to the answer bytes;
  // false for no answer (the connection is then ended). Called from many connection threads at once.
  virtual bool Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) = 0;
  // The same for a request that came over a pipe, whose replies the client installs unparsed.
  virtual bool AnswerPipe(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) {
    return Answer(request, reply);
  }
};

// Answers from files read at start: the bytes given for the request's tag, else the fallback answer.
class FileAnswers : public RequestHandler {
 public:
  FileAnswers(std::vector<unsigned char> fallback, std::map<std::string, std::vector<unsigned char>> byTag)
      : fallback_(std::move(fallback)), byTag_(std::move(byTag)) {}
  bool Answer(const std::vector<unsigned char>& request, std::vector<unsigned char>* reply) override;

 private:
  const std::vector<unsigned char> fallback_;
  const std::map<std::string, std::vector<unsigned char>> byTag_;
};

}  // namespace lw::data_server
