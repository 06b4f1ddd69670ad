/*
 * Pairs PushLocalFrame with one PopLocalFrame, made when the holder is destroyed.
 */
#include "env/local_frame.hpp"

#include "env/checked_call.hpp"

namespace tarnvik::env {

Result<LocalFrame> LocalFrame::push(JNIEnv* jni, jint capacity) {
  if (TARNVIK_CALL(jni, PushLocalFrame, capacity) != JNI_OK) {
    TARNVIK_CALL(jni, ExceptionClear);
    return std::unexpected(Error::jni("PushLocalFrame failed"));
  }
  return LocalFrame(jni);
}

LocalFrame::~LocalFrame() {
  // A moved-from frame holds null, so the frame is popped once only.
  if (jni_ != nullptr) {
    (void)TARNVIK_CALL(jni_, PopLocalFrame, nullptr);
  }
}

}  // namespace tarnvik::env
