/*
 * Turns Redis wire bytes into Reply trees by giving hiredis callbacks that build Reply objects.
 * Feed counts and buffers the bytes; Next runs the parser, whose callbacks reach the shared State
 * through privdata and charge each value to the budget before creating it. An error in either call
 * marks the State spent, and both calls then fail.
 */
#include "platform/redis/reply_reader.hpp"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <new>
#include <string>

namespace qvl::redis {

struct ReplyReader::State {
  redisReader* reader = nullptr;
  size_t max = 0;
  // What the reply being read holds so far: the bytes fed since the last
  // whole reply, and the decoded values.
  size_t fed = 0;
  size_t held = 0;
  bool over = false;
  bool spent = false;
};

namespace {

using State = ReplyReader::State;

State* stateOf(const redisReadTask* task) { return static_cast<State*>(task->privdata); }

// Testing n against max first keeps max - n from wrapping. With max 100, held 70 and n 40, 70 > 60
// refuses the value; the callback then returns null, which stops the parse.
bool charge(const redisReadTask* task, size_t n) {
  State* st = stateOf(task);
  if (n > st->max || st->held > st->max - n) {
    st->over = true;
    return false;
  }
  st->held += n;
  return true;
}

// Places a new value: the element `idx` of its parent array, or a new
// root that the caller of redisReaderGetReply owns.
Reply* place(const redisReadTask* task) {
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    if (task->idx < 0 || static_cast<size_t>(task->idx) >= parent->elements.size()) return nullptr;
    return &parent->elements[static_cast<size_t>(task->idx)];
  }
  return new (std::nothrow) Reply();
}

void* createString(const redisReadTask* task, char* s, size_t len) {
  if (!charge(task, len + sizeof(Reply))) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      r->type = Reply::Type::kError;
      break;
    case REDIS_REPLY_STATUS:
      r->type = Reply::Type::kStatus;
      break;
    default:
      r->type = Reply::Type::kString;
      break;
  }
  // The bytes lie in the reader's own buffer, so they are copied; the explicit length keeps
  // embedded zero bytes.
  r->str.assign(s, len);
  return r;
}

void* createArray(const redisReadTask* task, int elements) {
  if (elements < 0) return nullptr;
  // Charged before the resize, so a short header announcing a huge array is refused before its
  // memory is taken. Each element is charged again when its value arrives: an array of two
  // integers costs 3 + 1 + 1 = 5 times sizeof(Reply).
  if (!charge(task, (static_cast<size_t>(elements) + 1) * sizeof(Reply))) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kArray;
  // Sized once, so element addresses stay valid while hiredis holds them as parents of nested
  // values.
  r->elements.resize(static_cast<size_t>(elements));
  return r;
}

void* createInteger(const redisReadTask* task, long long v) {
  if (!charge(task, sizeof(Reply))) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kInteger;
  r->integer = v;
  return r;
}

void* createNil(const redisReadTask* task) {
  if (!charge(task, sizeof(Reply))) return nullptr;
  Reply* r = place(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kNil;
  return r;
}

// Only roots are ever freed by the reader (elements live in their parent).
void freeObject(void* obj) { delete static_cast<Reply*>(obj); }

redisReplyObjectFunctions kFunctions = {createString, createArray, createInteger, createNil, freeObject};

}  // namespace

ReplyReader::ReplyReader(size_t max_bytes) : st_(std::make_unique<State>()) {
  st_->max = max_bytes;
  st_->reader = redisReaderCreateWithFunctions(&kFunctions);
  if (st_->reader != nullptr) st_->reader->privdata = st_.get();
}

ReplyReader::~ReplyReader() {
  // Also releases a half-read reply through freeObject, while the State still exists.
  if (st_->reader != nullptr) redisReaderFree(st_->reader);
}

Result<> ReplyReader::Feed(std::string_view data) {
  if (st_->reader == nullptr || st_->spent) return Failf("redis: reply reader is spent");
  // `fed` drops only when Next returns a whole reply, so replies fed together share one budget
  // until taken out.
  if (data.size() > st_->max || st_->fed > st_->max - data.size()) {
    st_->spent = true;
    return Failf("redis: reply larger than {} bytes", st_->max);
  }
  st_->fed += data.size();
  if (redisReaderFeed(st_->reader, data.data(), data.size()) != REDIS_OK) {
    st_->spent = true;
    return Failf("redis: protocol error: {}", st_->reader->errstr);
  }
  return Ok();
}

Result<std::optional<Reply>> ReplyReader::Next() {
  if (st_->reader == nullptr || st_->spent) return Failf("redis: reply reader is spent");
  void* obj = nullptr;
  if (redisReaderGetReply(st_->reader, &obj) != REDIS_OK) {
    st_->spent = true;
    // hiredis reports a callback's null as out of memory, so `over` is checked first to give the
    // real cause.
    if (st_->over) return Failf("redis: reply larger than {} bytes", st_->max);
    return Failf("redis: protocol error: {}", st_->reader->errstr);
  }
  // Null means an incomplete reply, whose partial tree and charge stay for the next call; a Redis
  // nil arrives as a kNil Reply instead.
  if (obj == nullptr) return std::optional<Reply>();
  std::unique_ptr<Reply> root(static_cast<Reply*>(obj));
  // What is still buffered belongs to the next reply.
  st_->fed = st_->reader->len - st_->reader->pos;
  st_->held = 0;
  return std::optional<Reply>(std::move(*root));
}

}  // namespace qvl::redis
