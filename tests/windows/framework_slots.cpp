// The binary shape of the framework interfaces: the vtable slot of every method the
// driver calls on the framework or the framework calls on the driver, and the
// interface identifiers it asks for. A slot out of place means a call lands on
// another method of a real framework object. Built for Linux and for Windows (run
// under Wine) with the same table; prints "N passed, N failed".
//
// Both compilers follow the Itanium C++ ABI (GCC on Linux and on MinGW), where a
// pointer to a virtual member function holds 1 + the method's byte offset in the
// vtable. The interfaces have no virtual destructor, so slot 0 is QueryInterface.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/guid.h"
#include "platform/umdf/com.h"
#include "platform/umdf/wdf.h"

namespace {

// Both counters change only in Check, and main reads them after the last table has been walked,
// for the summary line and the exit status.
int g_passed = 0;
int g_failed = 0;

// Counts a failure and returns instead of stopping, so one run lists every slot and identifier
// that is out of place.
void Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// The vtable slot of a virtual member function, or -1 when it is not one.
template <class Method>
long SlotOf(Method method) {
  // A member function pointer in this ABI is two words: the function word, then the adjustment to
  // `this`. The assertion stops the build under an ABI with another layout, where the decoding
  // below would read nonsense.
  static_assert(sizeof(Method) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  // Copying the bytes is the defined way to see the representation, since a member function
  // pointer can't be cast to an integer.
  std::memcpy(raw, &method, sizeof raw);
  // Vtable offsets are multiples of the pointer size, so a virtual method leaves remainder 1. With
  // 8-byte pointers, slot 3 is stored as 1 + 3 * 8 = 25: 25 % 8 is 1, and (25 - 1) / 8 gives 3
  // back. A non-virtual method stores its code address here instead, which is told apart by its
  // remainder.
  if (raw[0] % sizeof(void*) != 1) return -1;
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// One row of the slot table: the slot the compiler gave the method beside the one a real framework
// object has it in.
struct SlotCase {
  const char* method;
  long slot;
  long expected;
};

// Builds the printed name and the member pointer from the same two tokens, so a failure message
// can't name another method than the one measured. The method must not be overloaded, because
// SlotOf deduces its type from the bare `&Interface::Method`.
#define SLOT(Interface, Method, expected) \
  { #Interface "::" #Method, SlotOf(&Interface::Method), expected }

// Slots count from the start of the whole vtable, inherited methods included: CreateInstance is 3
// because the three IUnknown methods take 0 to 2. Adding, removing or reordering a declaration in
// an interface therefore moves every later method, in that interface and in those derived from it.
// The expected numbers are literals so that they don't move along with the headers.
const SlotCase kSlots[] = {
    SLOT(IUnknown, QueryInterface, 0),
    SLOT(IUnknown, AddRef, 1),
    SLOT(IUnknown, Release, 2),
    SLOT(IClassFactory, CreateInstance, 3),
    SLOT(IClassFactory, LockServer, 4),
    // Called by the driver.
    SLOT(IWDFObject, DeleteWdfObject, 3),
    SLOT(IWDFObject, ReleaseLock, 7),
    SLOT(IWDFDriver, CreateDevice, 8),
    SLOT(IWDFDriver, CreatePreallocatedWdfMemory, 10),
    SLOT(IWDFDriver, RetrieveVersionString, 13),
    SLOT(IWDFDeviceInitialize, SetPowerPolicyOwnership, 6),
    SLOT(IWDFDeviceInitialize, GetPnpCapability, 10),
    SLOT(IWDFDevice, GetDriver, 9),
    SLOT(IWDFDevice, CreateIoQueue, 14),
    SLOT(IWDFDevice, CreateDeviceInterface, 15),
    SLOT(IWDFDevice, AssignDeviceInterfaceState, 16),
    SLOT(IWDFDevice, RetrieveDeviceName, 17),
    SLOT(IWDFDevice, ConfigureRequestDispatching, 19),
    SLOT(IWDFDevice, CreateRequest, 23),
    SLOT(IWDFDevice, CreateSymbolicLink, 24),
    SLOT(IWDFIoQueue, Start, 13),
    SLOT(IWDFIoQueue, StopSynchronously, 15),
    SLOT(IWDFIoQueue, PurgeSynchronously, 19),
    SLOT(IWDFIoRequest, CompleteWithInformation, 8),
    SLOT(IWDFIoRequest, SetInformation, 9),
    SLOT(IWDFIoRequest, Complete, 10),
    SLOT(IWDFIoRequest, SetCompletionCallback, 11),
    SLOT(IWDFIoRequest, GetDeviceIoControlParameters, 16),
    SLOT(IWDFIoRequest, GetOutputMemory, 17),
    SLOT(IWDFIoRequest, GetInputMemory, 18),
    SLOT(IWDFIoRequest, MarkCancelable, 19),
    SLOT(IWDFIoRequest, UnmarkCancelable, 20),
    SLOT(IWDFIoRequest, Send, 23),
    SLOT(IWDFIoRequest, GetCompletionParams, 30),
    SLOT(IWDFRequestCompletionParams, GetCompletionStatus, 3),
    SLOT(IWDFRequestCompletionParams, GetInformation, 4),
    SLOT(IWDFUsbRequestCompletionParams, GetDeviceControlTransferParameters, 7),
    SLOT(IWDFUsbRequestCompletionParams, GetPipeWriteParameters, 8),
    SLOT(IWDFUsbRequestCompletionParams, GetPipeReadParameters, 9),
    SLOT(IWDFIoTarget, FormatRequestForRead, 10),
    SLOT(IWDFIoTarget, FormatRequestForWrite, 11),
    SLOT(IWDFIoTarget, FormatRequestForIoctl, 12),
    SLOT(IWDFMemory, GetDataBuffer, 12),
    SLOT(IWDFMemory, SetBuffer, 13),
    SLOT(IWDFUsbTargetFactory, CreateUsbTargetDevice, 3),
    SLOT(IWDFUsbTargetDevice, GetNumInterfaces, 14),
    SLOT(IWDFUsbTargetDevice, RetrieveUsbInterface, 15),
    SLOT(IWDFUsbTargetDevice, FormatRequestForControlTransfer, 16),
    SLOT(IWDFUsbTargetDevice, RetrieveDeviceInformation, 17),
    SLOT(IWDFUsbTargetDevice, RetrieveDescriptor, 18),
    SLOT(IWDFUsbTargetDevice, SetPowerPolicy, 20),
    SLOT(IWDFUsbInterface, GetNumEndPoints, 10),
    SLOT(IWDFUsbInterface, RetrieveUsbPipeObject, 14),
    SLOT(IWDFUsbTargetPipe, IsInEndPoint, 17),
    SLOT(IWDFUsbTargetPipe, IsOutEndPoint, 18),
    SLOT(IWDFUsbTargetPipe, GetType, 19),
    SLOT(IWDFUsbTargetPipe, SetPipePolicy, 21),
    // Implemented by the driver, called by the framework.
    SLOT(IDriverEntry, OnInitialize, 3),
    SLOT(IDriverEntry, OnDeviceAdd, 4),
    SLOT(IDriverEntry, OnDeinitialize, 5),
    SLOT(IPnpCallbackHardware, OnPrepareHardware, 3),
    SLOT(IPnpCallbackHardware, OnReleaseHardware, 4),
    SLOT(IQueueCallbackDeviceIoControl, OnDeviceIoControl, 3),
    SLOT(IRequestCallbackCancel, OnCancel, 3),
    SLOT(IRequestCallbackRequestCompletion, OnCompletion, 3),
    SLOT(IObjectCleanup, OnCleanup, 3),
};

#undef SLOT

// Pairs an identifier constant with its text form. The constant is held by reference, so its value
// is read when CheckIids runs rather than copied while the table is being set up.
struct IidCase {
  const char* name;
  const IID& iid;
  const char* text;
};

// The texts are written out independently of the constants' definitions. A wrong digit in a
// definition then shows up as a mismatch, which comparing the constant with itself could not
// reveal.
const IidCase kIids[] = {
    {"IWDFObject", IID_IWDFObject, "64275C66-2E71-4060-B5F4-3A76DF96ED3C"},
    {"IWDFDriver", IID_IWDFDriver, "AD368EBE-4139-43E3-A875-69B266A9139C"},
    {"IWDFDeviceInitialize", IID_IWDFDeviceInitialize, "74CC381C-0871-43C1-878B-3F7C9D16933D"},
    {"IWDFDevice", IID_IWDFDevice, "D657FE45-460A-49C3-8219-766AE8032A80"},
    {"IWDFIoQueue", IID_IWDFIoQueue, "AE1162B9-8B11-4714-993D-93DC48CC9E8A"},
    {"IWDFIoRequest", IID_IWDFIoRequest, "896DF312-22B4-4A9D-95DD-A364AAF59769"},
    {"IWDFRequestCompletionParams", IID_IWDFRequestCompletionParams, "707A2B42-69B8-4971-A49C-4031861E7AFF"},
    {"IWDFFile", IID_IWDFFile, "CC8FE04B-FE8B-4245-AFD6-C31BC830C791"},
    {"IWDFIoTarget", IID_IWDFIoTarget, "CC060D79-C0C2-407F-8B10-A5E900FC3474"},
    {"IWDFMemory", IID_IWDFMemory, "AB098F88-8F16-472A-B0BC-ECA46486C102"},
    {"IWDFUsbTargetFactory", IID_IWDFUsbTargetFactory, "3F7BECF9-3A65-4348-A4F3-339D5734A9C6"},
    {"IWDFUsbTargetDevice", IID_IWDFUsbTargetDevice, "4CD12E96-900A-44C3-A1B7-05B8954DAB76"},
    {"IWDFUsbInterface", IID_IWDFUsbInterface, "A6714A4D-C764-498F-B6D2-032F10CA4E36"},
    {"IWDFUsbTargetPipe", IID_IWDFUsbTargetPipe, "F373216E-8C42-4C5C-95B4-D2A40B99C0FA"},
    {"IWDFUsbRequestCompletionParams", IID_IWDFUsbRequestCompletionParams, "5CB1D859-F7EE-411E-9FA5-0159CC118324"},
    {"IObjectCleanup", IID_IObjectCleanup, "244ABE3A-ABBC-43B1-A877-F00077550E6A"},
    {"IDriverEntry", IID_IDriverEntry, "1BEC7499-8881-4F2B-B01C-A1A907304AFC"},
    {"IPnpCallbackHardware", IID_IPnpCallbackHardware, "51433BD3-C7C1-4BD8-B4C1-AB1E034626CC"},
    {"IQueueCallbackDeviceIoControl", IID_IQueueCallbackDeviceIoControl, "C5411408-0F1E-4ED6-A412-36DD15EEE707"},
    {"IRequestCallbackCancel", IID_IRequestCallbackCancel, "4E9F1A77-4587-4235-81C4-E6D24545A656"},
    {"IRequestCallbackRequestCompletion", IID_IRequestCallbackRequestCompletion,
     "8A7CC8CB-CEB2-46F6-9851-77BD347A15C2"},
    {"IUnknown", IID_IUnknown, "00000000-0000-0000-C000-000000000046"},
    {"IClassFactory", IID_IClassFactory, "00000001-0000-0000-C000-000000000046"},
};

// The message gives both numbers, so the size of the shift shows how many declarations are missing
// or extra. A method that SlotOf doesn't recognise as virtual is reported in slot -1.
void CheckSlots() {
  for (const SlotCase& c : kSlots) {
    Check(c.slot == c.expected,
          std::string(c.method) + " in slot " + std::to_string(c.slot) + ", expected " + std::to_string(c.expected));
  }
}

// Parses each text into a GUID and compares values, so the way the text is written, such as the
// case of its hex digits, plays no part in the comparison itself.
void CheckIids() {
  for (const IidCase& c : kIids) {
    const std::optional<GUID> parsed = platform::ParseGuid(c.text);
    // The has_value test must come first: it keeps an unparsable text from being dereferenced and
    // turns it into an ordinary failed check.
    Check(parsed.has_value() && IsEqualGUID(*parsed, c.iid), std::string("identifier of ") + c.name);
  }
}

}  // namespace

// The two checks are independent and may run in either order. One failure in either makes the exit
// status 1, which is what a test runner sees.
int main() {
  CheckSlots();
  CheckIids();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
