#pragma once
// Engine-side WinBio plug-in tables: the engine adapter interface table that an
// engine library hands out through WbioQueryEngineInterface, the processing pipeline
// the biometric service passes to every slot, and the storage adapter table the engine
// calls to reach stored templates.
//
// WINBIO_ENGINE_INTERFACE keeps the 64-bit memory layout of the service's table
// (360 bytes: header, then 41 function pointers of which the first 21 are the
// version 1.0 slots); WINBIO_PIPELINE and WINBIO_STORAGE_INTERFACE (up to its version
// 1.0 slots) keep the service's layouts too, so the engine module works with the
// service's own pipeline and storage adapter.

#include <cstddef>
#include <cstdint>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/win_types.h"
#include "platform/winbio_types.h"

// Handles as the service passes them; a detached adapter's handle is all ones.
using HANDLE = void*;
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#endif

struct WINBIO_PIPELINE;
struct WINBIO_ENGINE_INTERFACE;
struct WINBIO_STORAGE_INTERFACE;

// Interface version (major.minor) at the start of every adapter table.
struct WINBIO_ADAPTER_INTERFACE_VERSION {
  USHORT MajorVersion;
  USHORT MinorVersion;
};
static_assert(sizeof(WINBIO_ADAPTER_INTERFACE_VERSION) == 4);

using WINBIO_ADAPTER_TYPE = ULONG;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_SENSOR = 1;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_ENGINE = 2;
constexpr WINBIO_ADAPTER_TYPE WINBIO_ADAPTER_TYPE_STORAGE = 3;

constexpr USHORT WINBIO_ENGINE_INTERFACE_VERSION_MAJOR = 1;
constexpr USHORT WINBIO_ENGINE_INTERFACE_VERSION_MINOR = 0;

// --- Engine slot signatures -------------------------------------------------------

using PIBIO_ENGINE_ATTACH_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_ENGINE_DETACH_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_ENGINE_CLEAR_CONTEXT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline,
                                                           WINBIO_REGISTERED_FORMAT* StandardFormat,
                                                           GUID* VendorFormat);
using PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T* IndexElementCount);
using PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T* AlgorithmCount,
                                                          SIZE_T* AlgorithmBufferSize, UCHAR** AlgorithmBuffer);
using PIBIO_ENGINE_SET_HASH_ALGORITHM_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T AlgorithmBufferSize,
                                                       UCHAR* AlgorithmBuffer);
using PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T* SampleHint);
using PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_BIR* SampleBuffer,
                                                       SIZE_T SampleSize, WINBIO_BIR_PURPOSE Purpose,
                                                       WINBIO_REJECT_DETAIL* RejectDetail);
// This platform's engines copy the last accepted sample into the caller's buffer:
// *SampleSize is the buffer's capacity in bytes on entry; when it is too small the
// slot writes the size needed into *SampleSize and fails with E_INVALIDARG.
using PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_BIR_DATA_FLAGS Flags,
                                                       WINBIO_BIR* SampleBuffer, SIZE_T* SampleSize);
using PIBIO_ENGINE_VERIFY_FEATURE_SET_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                       WINBIO_BIOMETRIC_SUBTYPE SubFactor, BOOLEAN* Match,
                                                       UCHAR** PayloadBlob, SIZE_T* PayloadBlobSize, UCHAR** HashValue,
                                                       SIZE_T* HashSize, WINBIO_REJECT_DETAIL* RejectDetail);
using PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                         WINBIO_BIOMETRIC_SUBTYPE* SubFactor, UCHAR** PayloadBlob,
                                                         SIZE_T* PayloadBlobSize, UCHAR** HashValue, SIZE_T* HashSize,
                                                         WINBIO_REJECT_DETAIL* RejectDetail);
using PIBIO_ENGINE_CREATE_ENROLLMENT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_ENGINE_UPDATE_ENROLLMENT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
using PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline,
                                                          WINBIO_REJECT_DETAIL* RejectDetail);
using PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, UCHAR** HashValue, SIZE_T* HashSize);
using PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor, BOOLEAN* Duplicate);
using PIBIO_ENGINE_COMMIT_ENROLLMENT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, UCHAR* PayloadBlob,
                                                      SIZE_T PayloadBlobSize);
using PIBIO_ENGINE_DISCARD_ENROLLMENT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_ENGINE_CONTROL_UNIT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, ULONG ControlCode, UCHAR* SendBuffer,
                                                 SIZE_T SendBufferSize, UCHAR* ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                                 SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
using PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN = PIBIO_ENGINE_CONTROL_UNIT_FN;

// Number of slots later interface versions append after the 21 version 1.0 slots.
constexpr std::size_t WINBIO_ENGINE_LATER_SLOT_COUNT = 20;

struct WINBIO_ENGINE_INTERFACE {
  WINBIO_ADAPTER_INTERFACE_VERSION Version;
  WINBIO_ADAPTER_TYPE Type;
  SIZE_T Size;
  GUID AdapterId;

  PIBIO_ENGINE_ATTACH_FN Attach;
  PIBIO_ENGINE_DETACH_FN Detach;
  PIBIO_ENGINE_CLEAR_CONTEXT_FN ClearContext;
  PIBIO_ENGINE_QUERY_PREFERRED_FORMAT_FN QueryPreferredFormat;
  PIBIO_ENGINE_QUERY_INDEX_VECTOR_SIZE_FN QueryIndexVectorSize;
  PIBIO_ENGINE_QUERY_HASH_ALGORITHMS_FN QueryHashAlgorithms;
  PIBIO_ENGINE_SET_HASH_ALGORITHM_FN SetHashAlgorithm;
  PIBIO_ENGINE_QUERY_SAMPLE_HINT_FN QuerySampleHint;
  PIBIO_ENGINE_ACCEPT_SAMPLE_DATA_FN AcceptSampleData;
  PIBIO_ENGINE_EXPORT_ENGINE_DATA_FN ExportEngineData;
  PIBIO_ENGINE_VERIFY_FEATURE_SET_FN VerifyFeatureSet;
  PIBIO_ENGINE_IDENTIFY_FEATURE_SET_FN IdentifyFeatureSet;
  PIBIO_ENGINE_CREATE_ENROLLMENT_FN CreateEnrollment;
  PIBIO_ENGINE_UPDATE_ENROLLMENT_FN UpdateEnrollment;
  PIBIO_ENGINE_GET_ENROLLMENT_STATUS_FN GetEnrollmentStatus;
  PIBIO_ENGINE_GET_ENROLLMENT_HASH_FN GetEnrollmentHash;
  PIBIO_ENGINE_CHECK_FOR_DUPLICATE_FN CheckForDuplicate;
  PIBIO_ENGINE_COMMIT_ENROLLMENT_FN CommitEnrollment;
  PIBIO_ENGINE_DISCARD_ENROLLMENT_FN DiscardEnrollment;
  PIBIO_ENGINE_CONTROL_UNIT_FN ControlUnit;
  PIBIO_ENGINE_CONTROL_UNIT_PRIVILEGED_FN ControlUnitPrivileged;

  // Slots of later interface versions; a version 1.0 engine leaves them null.
  void* LaterSlots[WINBIO_ENGINE_LATER_SLOT_COUNT];
};

constexpr std::size_t WINBIO_ENGINE_INTERFACE_SIZE = 360;
constexpr std::size_t WINBIO_ENGINE_VERSION_1_SLOT_COUNT = 21;
static_assert(sizeof(WINBIO_ENGINE_INTERFACE) == WINBIO_ENGINE_INTERFACE_SIZE);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, Type) == 4);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, Size) == 8);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, AdapterId) == 16);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, Attach) == 32);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, AcceptSampleData) == 96);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, ControlUnitPrivileged) == 192);
static_assert(offsetof(WINBIO_ENGINE_INTERFACE, LaterSlots) == 200);

// Exported by an engine library: stores the address of its static table.
using PIBIO_QUERY_ENGINE_INTERFACE_FN = HRESULT (*)(WINBIO_ENGINE_INTERFACE** EngineInterface);
constexpr const char* WINBIO_QUERY_ENGINE_INTERFACE_NAME = "WbioQueryEngineInterface";

// --- Storage operations the engine calls --------------------------------------------

using PIBIO_STORAGE_QUERY_BY_SUBJECT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor);
using PIBIO_STORAGE_QUERY_BY_CONTENT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_BIOMETRIC_SUBTYPE SubFactor,
                                                      ULONG* IndexVector, SIZE_T IndexElementCount);
using PIBIO_STORAGE_GET_RECORD_COUNT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T* RecordCount);
using PIBIO_STORAGE_FIRST_RECORD_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_STORAGE_NEXT_RECORD_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
// The record's Identity, TemplateBlob and PayloadBlob point into storage-owned memory
// that stays valid until the next query, ClearContext or Detach of that pipeline.
using PIBIO_STORAGE_GET_CURRENT_RECORD_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline,
                                                        WINBIO_STORAGE_RECORD* RecordContents);
using PIBIO_STORAGE_ADD_RECORD_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_STORAGE_RECORD* RecordContents);
using PIBIO_STORAGE_DELETE_RECORD_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, WINBIO_IDENTITY* Identity,
                                                   WINBIO_BIOMETRIC_SUBTYPE SubFactor);
using PIBIO_STORAGE_PIPELINE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline);
using PIBIO_STORAGE_CREATE_DATABASE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, GUID* DatabaseId,
                                                     WINBIO_BIOMETRIC_TYPE Factor, GUID* Format, const WCHAR* FilePath,
                                                     const WCHAR* ConnectString, SIZE_T IndexElementCount,
                                                     SIZE_T InitialSize);
using PIBIO_STORAGE_ERASE_DATABASE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, GUID* DatabaseId, const WCHAR* FilePath,
                                                    const WCHAR* ConnectString);
using PIBIO_STORAGE_OPEN_DATABASE_FN = PIBIO_STORAGE_ERASE_DATABASE_FN;
using PIBIO_STORAGE_GET_DATA_FORMAT_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, GUID* Format, WINBIO_VERSION* Version);
using PIBIO_STORAGE_GET_DATABASE_SIZE_FN = HRESULT (*)(WINBIO_PIPELINE* Pipeline, SIZE_T* AvailableRecordCount,
                                                       SIZE_T* TotalRecordCount);
using PIBIO_STORAGE_CONTROL_UNIT_FN = PIBIO_ENGINE_CONTROL_UNIT_FN;

// The storage adapter table in the service's 64-bit layout, up to the last slot of
// interface version 1.0 (the service's own tables may be longer; an engine reads only
// these). The engine calls AddRecord, the queries and the record walk; the host attaches a
// storage adapter by opening its database into the pipeline (setting StorageInterface,
// StorageContext and StorageHandle) and Detach releases it. Slots an adapter does not
// serve stay null.
struct WINBIO_STORAGE_INTERFACE {
  WINBIO_ADAPTER_INTERFACE_VERSION Version;
  WINBIO_ADAPTER_TYPE Type;
  SIZE_T Size;
  GUID AdapterId;

  PIBIO_STORAGE_PIPELINE_FN Attach;
  PIBIO_STORAGE_PIPELINE_FN Detach;        // closes the database, destroys StorageContext
  PIBIO_STORAGE_PIPELINE_FN ClearContext;  // drops the current result set
  PIBIO_STORAGE_CREATE_DATABASE_FN CreateDatabase;
  PIBIO_STORAGE_ERASE_DATABASE_FN EraseDatabase;
  PIBIO_STORAGE_OPEN_DATABASE_FN OpenDatabase;
  PIBIO_STORAGE_PIPELINE_FN CloseDatabase;
  PIBIO_STORAGE_GET_DATA_FORMAT_FN GetDataFormat;
  PIBIO_STORAGE_GET_DATABASE_SIZE_FN GetDatabaseSize;
  PIBIO_STORAGE_ADD_RECORD_FN AddRecord;
  PIBIO_STORAGE_DELETE_RECORD_FN DeleteRecord;
  PIBIO_STORAGE_QUERY_BY_SUBJECT_FN QueryBySubject;
  PIBIO_STORAGE_QUERY_BY_CONTENT_FN QueryByContent;
  PIBIO_STORAGE_GET_RECORD_COUNT_FN GetRecordCount;
  PIBIO_STORAGE_FIRST_RECORD_FN FirstRecord;
  PIBIO_STORAGE_NEXT_RECORD_FN NextRecord;
  PIBIO_STORAGE_GET_CURRENT_RECORD_FN GetCurrentRecord;
  PIBIO_STORAGE_CONTROL_UNIT_FN ControlUnit;
  PIBIO_STORAGE_CONTROL_UNIT_FN ControlUnitPrivileged;
};
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, Attach) == 32);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, AddRecord) == 104);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, QueryBySubject) == 120);
static_assert(offsetof(WINBIO_STORAGE_INTERFACE, GetCurrentRecord) == 160);
static_assert(sizeof(WINBIO_STORAGE_INTERFACE) == 184);

// --- Pipeline --------------------------------------------------------------------

// Opaque per-pipeline state of each adapter; each adapter defines its own.
struct WINIBIO_SENSOR_CONTEXT;
struct WINIBIO_ENGINE_CONTEXT;
struct WINIBIO_STORAGE_CONTEXT;

// One processing pipeline of a biometric unit. A detached adapter's handle is
// INVALID_HANDLE_VALUE and its context null; Attach makes the handle null and sets
// the context.
struct WINBIO_PIPELINE {
  HANDLE SensorHandle;
  HANDLE EngineHandle;
  HANDLE StorageHandle;
  const void* SensorInterface;
  WINBIO_ENGINE_INTERFACE* EngineInterface;
  WINBIO_STORAGE_INTERFACE* StorageInterface;
  WINIBIO_SENSOR_CONTEXT* SensorContext;
  WINIBIO_ENGINE_CONTEXT* EngineContext;
  WINIBIO_STORAGE_CONTEXT* StorageContext;
  void* FrameworkInterface;
};
static_assert(offsetof(WINBIO_PIPELINE, EngineHandle) == 8);
static_assert(offsetof(WINBIO_PIPELINE, StorageInterface) == 40);
static_assert(offsetof(WINBIO_PIPELINE, EngineContext) == 56);
static_assert(sizeof(WINBIO_PIPELINE) == 80);
