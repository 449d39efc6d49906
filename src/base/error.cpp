/*
 * Keeps each error's message, detail and cause in one shared, constant node, so copying an Error
 * copies only a pointer, and a node's cause links to the next.
 */
#include "base/error.h"

namespace tavik::base {

namespace {
// The accessors return references, so an Error without a node needs objects that outlive the call
// to refer to.
const std::string kEmpty;
const Error kNoError;
const std::shared_ptr<const ErrorDetail> kNoDetail;
}  // namespace

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, Error()})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(cause)})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail, Error cause)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(message), std::move(detail), std::move(cause)})) {}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }
const Error& Error::Cause() const { return rep_ ? rep_->cause : kNoError; }
const std::shared_ptr<const ErrorDetail>& Error::Detail() const {
  return rep_ ? rep_->detail : kNoDetail;
}

}  // namespace tavik::base
