// The built driver module: exactly two exported symbols, the version data and
// a class object reachable through dlopen.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/umdf/module.h"
#include "platform/umdf/wdf.h"

namespace {

std::string ModulePath() {
#ifdef FP_SENSOR_DRIVER_PATH
  return FP_SENSOR_DRIVER_PATH;
#endif
  const char* dir = std::getenv("FP_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/lib/libSensorDriver.so";
}

// Names of the symbols the module defines in its dynamic symbol table.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return names;
  auto section = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * eh.e_shentsize, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = section(i);
    if (sh.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strtab = section(sh.sh_link);
    for (std::size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      std::string name(file.data() + strtab.sh_offset + sym.st_name);
      // The address sanitizer adds a marker per exported global.
      if (name.rfind("__odr_asan", 0) == 0) continue;
      names.insert(name);
    }
  }
  return names;
}

TEST(DriverModule, ExportsOnlyTheClassObjectAndTheVersion) {
  const std::set<std::string> names = ExportedSymbols(ModulePath());
  ASSERT_FALSE(names.empty()) << "cannot read " << ModulePath();
  EXPECT_EQ(names, (std::set<std::string>{"DllGetClassObject", "Microsoft_WDF_UMDF_Version"}));
}

TEST(DriverModule, LoadsAndServesTheDriverClass) {
  void* handle = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto* version = static_cast<const UmdfVersionData*>(dlsym(handle, kUmdfVersionSymbol));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->MajorVersion, 1u);
  EXPECT_EQ(version->MinorVersion, 11u);

  auto classObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, kUmdfClassObjectSymbol));
  ASSERT_NE(classObject, nullptr);
  void* object = nullptr;
  EXPECT_EQ(classObject(GUID_NULL, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(classObject(kSensorDriverClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IDriverEntry* entry = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDriverEntry, reinterpret_cast<void**>(&entry)), S_OK);
  EXPECT_EQ(entry->OnInitialize(nullptr), S_OK);
  entry->Release();
  factory->Release();
  dlclose(handle);
}

}  // namespace
