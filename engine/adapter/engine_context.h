// The per-pipeline engine context and the process-wide first-capture slot.
//
// Ownership: the context owns every feature set, the matcher workspace, the enrollment
// template and the copy of the last sample. Biometric data (features, templates, samples,
// working images) is zero-filled before its memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/features/feature_set.h"
#include "engine/match/match_parameters.h"
#include "engine/match/match_workspace.h"
#include "platform/winbio_adapter.h"

namespace engine {

inline constexpr std::size_t kMaxTemplateBytes = 1024;
inline constexpr std::uint8_t kDefaultSecurityLevel = 4;
inline constexpr WINBIO_REJECT_DETAIL kEngineRejectDetail = 12;

// Score threshold of a security level; levels are clamped into 1..7.
int MatchThreshold(int securityLevel);

// Zero-fills memory in a way the compiler may not drop.
void Wipe(void* data, std::size_t size);

// A byte buffer whose contents are zero-filled whenever they are released.
class SecureBytes {
 public:
  SecureBytes() = default;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes() { clear(); }
  void clear();
  // Replaces the contents by the bytes of other (other is left empty).
  void take(std::vector<std::uint8_t>& other);
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  std::uint8_t* data() { return bytes_.empty() ? nullptr : bytes_.data(); }
  // Copy of the current bytes for building a longer buffer.
  std::vector<std::uint8_t> copy() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A FeatureSet with its GlobalFeatures, owned: both are wiped and freed when the pair is
// released, reset or replaced, or goes out of scope. Moving hands the ownership over.
struct FeaturePair {
  FeaturePair() = default;
  FeaturePair(const FeaturePair&) = delete;
  FeaturePair& operator=(const FeaturePair&) = delete;
  FeaturePair(FeaturePair&& other) noexcept;
  FeaturePair& operator=(FeaturePair&& other) noexcept;
  ~FeaturePair();

  bool held() const { return features != nullptr && global != nullptr; }

  FeatureSet* features = nullptr;
  GlobalFeatures* global = nullptr;
};

// Allocates a pair with AllocateFeatureSet, releasing what it held; false (both null) when
// memory ran out.
bool _AdapterAllocateFeatures(FeaturePair& pair);
// Makes sure the pair exists, allocating it when either pointer is null.
bool _AdapterEnsureFeatures(FeaturePair& pair);
// Zero-fills the FeatureSet, its five arrays and the GlobalFeatures, frees them and nulls
// both pointers. Either pointer may be null.
void _AdapterReleaseFeatures(FeaturePair& pair);

struct IdentifyState;  // the kept gallery and the identification threads (gallery_cache.h)

struct EngineContext {
  UCHAR* hashValue = nullptr;  // never set: no template hash is produced
  SIZE_T hashSize = 0;
  ExtractorState extractorState;
  FeaturePair current;           // features of the last accepted sample
  FeaturePair templateFeatures;  // a decoded sub-template under comparison
  FeaturePair altFeatures;       // its half-turn, another template's entry, or the first capture
  MatchParameters matchParameters;
  MatchWorkspace* workspace = nullptr;
  std::uint32_t enrollmentSampleCount = 0;
  std::uint32_t enrollmentInProgress = 0;
  SecureBytes enrollmentTemplate;
  std::size_t maxTemplateSize = kMaxTemplateBytes;
  std::uint8_t securityLevel = kDefaultSecurityLevel;
  SecureBytes lastSample;                   // the accepted record up to the end of its standard data block
  std::shared_ptr<IdentifyState> identify;  // created by the first identification
  std::uint32_t skippedRecords = 0;
  unsigned identifyThreads = 0;  // threads identification may use; 0: as many cores as there are (up to 8)         // unusable stored records the last identification passed over
};

// Releases the current, template and alternative features, the last sample copy and the
// enrollment template (all wiped first).
void _AdapterReleaseContextData(EngineContext& context);

EngineContext* ContextOf(WINBIO_PIPELINE* pipeline);

// The process-wide copy of the features of the last identification. Every access goes
// through the guard.
class FirstCaptureSlot {
 public:
  class Guard {
   public:
    explicit Guard(FirstCaptureSlot& slot) : lock_(slot.mutex_), pair_(slot.pair_) {}
    FeaturePair& pair() { return pair_; }

   private:
    std::lock_guard<std::mutex> lock_;
    FeaturePair& pair_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  FeaturePair pair_;
};

FirstCaptureSlot& FirstCaptureFeatures();
// Releases the first-capture copy, if any, under its lock.
void ReleaseFirstCapture();

}  // namespace engine
