# cmake -DINPUT=file.desc -DOUTPUT=file.cpp -P embed_descriptor.cmake
# Writes the encoded descriptor set as a byte array behind qel_dashboard::descriptor_set_bytes().
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from qel_dashboard.desc; do not edit.\n#include <cstddef>\n#include <string_view>\n\nnamespace qel_dashboard {\nnamespace {\nconst unsigned char kDescriptorSet[${size}] = {\n${bytes}};\n}  // namespace\n\nstd::string_view descriptor_set_bytes() {\n  return {reinterpret_cast<const char*>(kDescriptorSet), sizeof kDescriptorSet};\n}\n\n}  // namespace qel_dashboard\n")
