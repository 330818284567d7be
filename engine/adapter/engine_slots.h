// The slots of the engine interface table. Each takes the pipeline the biometric service
// drives; the service calls the slots of one pipeline one at a time. Nothing throws.
#pragma once

#include "platform/winbio_adapter.h"

namespace engine::adapter {

// Lifecycle and queries.
HRESULT Attach(WINBIO_PIPELINE* Pipeline) noexcept;
HRESULT Detach(WINBIO_PIPELINE* Pipeline) noexcept;
HRESULT ClearContext(WINBIO_PIPELINE* Pipeline) noexcept;
HRESULT QueryPreferredFormat(WINBIO_PIPELINE* Pipeline, WINBIO_REGISTERED_FORMAT* StandardFormat,
                             GUID* VendorFormat) noexcept;
HRESULT QueryIndexVectorSize(WINBIO_PIPELINE* Pipeline, SIZE_T* IndexElementCount) noexcept;
HRESULT QueryHashAlgorithms(WINBIO_PIPELINE* Pipeline, SIZE_T* AlgorithmCount, SIZE_T* AlgorithmBufferSize,
                            UCHAR** AlgorithmBuffer) noexcept;
HRESULT SetHashAlgorithm(WINBIO_PIPELINE* Pipeline, SIZE_T AlgorithmBufferSize, UCHAR* AlgorithmBuffer) noexcept;
HRESULT QuerySampleHint(WINBIO_PIPELINE* Pipeline, SIZE_T* SampleHint) noexcept;

// Samples.
HRESULT AcceptSampleData(WINBIO_PIPELINE* Pipeline, WINBIO_BIR* SampleBuffer, SIZE_T SampleSize,
                         WINBIO_BIR_PURPOSE Purpose, WINBIO_REJECT_DETAIL* RejectDetail) noexcept;
HRESULT ExportEngineData(WINBIO_PIPELINE* Pipeline, WINBIO_BIR_DATA_FLAGS Flags, WINBIO_BIR* SampleBuffer,
                         SIZE_T* SampleSize) noexcept;

// Enrollment.
HRESULT CreateEnrollment(WINBIO_PIPELINE* Pipeline) noexcept;
HRESULT UpdateEnrollment(WINBIO_PIPELINE* Pipeline, WINBIO_REJECT_DETAIL* RejectDetail) noexcept;
HRESULT GetEnrollmentStatus(WINBIO_PIPELINE* Pipeline, WINBIO_REJECT_DETAIL* RejectDetail) noexcept;
HRESULT GetEnrollmentHash(WINBIO_PIPELINE* Pipeline, UCHAR** HashValue, SIZE_T* HashSize) noexcept;
HRESULT CheckForDuplicate(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                          BOOLEAN* Duplicate) noexcept;
HRESULT CommitEnrollment(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                         UCHAR* PayloadBlob, SIZE_T PayloadBlobSize) noexcept;
HRESULT DiscardEnrollment(WINBIO_PIPELINE* Pipeline) noexcept;

// Matching and control.
HRESULT VerifyFeatureSet(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                         BOOLEAN* Match, UCHAR** PayloadBlob, SIZE_T* PayloadBlobSize, UCHAR** HashValue,
                         SIZE_T* HashSize, WINBIO_REJECT_DETAIL* RejectDetail) noexcept;
HRESULT IdentifyFeatureSet(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                           UCHAR** PayloadBlob, SIZE_T* PayloadBlobSize, UCHAR** HashValue, SIZE_T* HashSize,
                           WINBIO_REJECT_DETAIL* RejectDetail) noexcept;
HRESULT ControlUnit(WINBIO_PIPELINE* Pipeline, ULONG ControlCode, UCHAR* SendBuffer, SIZE_T SendBufferSize,
                    UCHAR* ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                    ULONG* OperationStatus) noexcept;
HRESULT ControlUnitPrivileged(WINBIO_PIPELINE* Pipeline, ULONG ControlCode, UCHAR* SendBuffer, SIZE_T SendBufferSize,
                              UCHAR* ReceiveBuffer, SIZE_T ReceiveBufferSize, SIZE_T* ReceiveDataSize,
                              ULONG* OperationStatus) noexcept;

}  // namespace engine::adapter
