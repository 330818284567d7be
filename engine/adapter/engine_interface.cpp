#include "engine/adapter/engine_interface.h"

#include "engine/adapter/engine_slots.h"

namespace engine {
namespace {

WINBIO_ENGINE_INTERFACE gEngineInterface = {
    {WINBIO_ENGINE_INTERFACE_VERSION_MAJOR, WINBIO_ENGINE_INTERFACE_VERSION_MINOR},
    WINBIO_ADAPTER_TYPE_ENGINE,
    WINBIO_ENGINE_INTERFACE_SIZE,
    kEngineAdapterId,
    &adapter::Attach,
    &adapter::Detach,
    &adapter::ClearContext,
    &adapter::QueryPreferredFormat,
    &adapter::QueryIndexVectorSize,
    &adapter::QueryHashAlgorithms,
    &adapter::SetHashAlgorithm,
    &adapter::QuerySampleHint,
    &adapter::AcceptSampleData,
    &adapter::ExportEngineData,
    &adapter::VerifyFeatureSet,
    &adapter::IdentifyFeatureSet,
    &adapter::CreateEnrollment,
    &adapter::UpdateEnrollment,
    &adapter::GetEnrollmentStatus,
    &adapter::GetEnrollmentHash,
    &adapter::CheckForDuplicate,
    &adapter::CommitEnrollment,
    &adapter::DiscardEnrollment,
    &adapter::ControlUnit,
    &adapter::ControlUnitPrivileged,
    {},
};

}  // namespace

HRESULT QueryEngineInterface(WINBIO_ENGINE_INTERFACE** EngineInterface) noexcept {
  if (EngineInterface == nullptr) return E_POINTER;
  *EngineInterface = &gEngineInterface;
  return S_OK;
}

}  // namespace engine
