// TTT: the core library's localizable text and its error type.
//
// A TTT holds a stream of entries (dictionary messages, raw texts, carried data) followed by
// the arguments their format directives consume; translate() renders it in the language whose
// dictionaries are loaded. Include this header from .cpp files of the library (not from the
// headers that bag.h itself includes) to keep the include order acyclic.
#pragma once

#include <basecore/bag.h>
#include <basecore/lngloader.h>

#include <cstdint>
#include <string>

class ChArr;
class ChPair;
class CharVector;
class BagTime;

// Slot of a localization dictionary in the registry of TTT (0 to 5).
enum LocDictionaryId : int32_t {
  LOCDICT_BASECORE = 2,  // the core library's own messages
};
constexpr int LOC_DICTIONARY_COUNT = 6;

// String indexes of the core library's dictionary (LOCDICT_BASECORE). The names say what a
// message reports and which arguments follow it (_s: a text, _d: a 32-bit number).
enum LcaStringId : int32_t {
  LCA__Bad_character = 0,
  LCA__Character_in_names_is_not,
  LCA__Deprecated_flag_s,
  LCA__Cannot_close_file,
  LCA__Cannot_open_file,
  LCA__Empty_name,
  LCA__Closing_quote_is_missed,
  LCA__Expected_attribute_name,
  LCA__Could_not_create_folder,
  LCA__Could_not_delete_file,
  LCA__Could_not_delete_folder,
  LCA__Integer_value_is_out_of_range,
  LCA__Disk_full,
  LCA__Invalid_IP_address,
  LCA__Invalid_date_required_format_is,
  LCA__Invalid_enum_value,
  LCA__Bad_indent,
  LCA__Error_code_d,
  LCA__Invalid_flag_s,
  LCA__Invalid_double_value,
  LCA__Invalid_integer_value,
  LCA__Line_d_Column_d,
  LCA__Invalid_indent,
  LCA__Not_enough_memory_to_load_file,
  LCA__Quoted_names_are_not_supported,
  LCA__Path_s,
  LCA__Read_file_error,
  LCA__Seek_file_error,
  LCA__System_diagnostic_s,
  LCA__Too_big_file,
  LCA__Specified_encoding_is_not,
  LCA__Too_short_file,
  LCA__Unexpected_end_of_file,
  LCA__Unknown_text_format,
  LCA__Unsupported_escape_sequence,
  LCA__Write_file_error,
  LCA__XML_header_is_not_found_or,
  LCA__Not_enough_closing_tags,
  LCA__Could_not_flush_file,
  LCA__Bad_character_in_XML_tag,
  LCA__Bad_character_in_attribute_name,
  LCA__Bad_character_instead_begin_of,
  LCA__Bad_nesting,
  LCA__Character_expected_before_quote,
  LCA__Closing_tag_not_found,
  LCA__Duplicate_before_attribute_value,
  LCA__Empty_XML_tag,
  LCA__End_of_attribute_name_is_not,
  LCA__Expected__0,
  LCA__Expected_string,
  LCA__Initial_quote_expected_after,
  LCA__Nested_XML_tag,
  LCA__Pair_token_not_found,
  LCA__Too_long_XML_tag,
  LCA__Too_long_attribute_name,
  LCA__Unexpected,
  LCA__Unexpected__0,
  LCA__Unexpected__1,
  LCA__Unexpected__2,
  LCA__Unexpected_JSON_item,
  LCA__Unexpected_end_of_token,
  LCA__Unexpected_string,
  LCA__XML_comment_is_not_finished,
  LCA__XML_tag_is_not_finished,
  LCA__Expected_space_or_new_line,
  LCA__Spaces_and_in_names_are_not,
  LCA__Expected_end_of_line,
  LCA__Expected_first_item_of_array,
  LCA__Normal_attributes_does_not,
  LCA__Expected__1,
  LCA__Too_long_string,
  LCA__Could_not_get_information_for,
  LCA__UTF_16_BOM_is_not_supported,
  LCA__Could_not_rename_file,
  LCA__Could_not_write_attribute,
  LCA__Empty_token_name,
  LCA__Cannot_write_content_for_non,
  LCA__Attempt_start_nested_token,
  LCA__Cannot_read_plain_content_for,
  LCA__COUNT  // 79
};

// One message of one dictionary.
struct TTP {
  LocDictionaryId dictionary;
  int32_t index;

  TTP(LocDictionaryId dictionary_, int index_) : dictionary(dictionary_), index(index_) {}
  TTP(const TTP&) = default;
  TTP& operator=(const TTP&) = default;
  TTP& operator=(TTP&&) = default;

  // The message's text, unexpanded; null when it is not available.
  const char* get() const;
};

class TTT {
public:
  // Entry tags.
  static constexpr int32_t RAW = -1;   // NUL-terminated text used as a message
  static constexpr int32_t DICT = -2;  // dictionary id, string index
  static constexpr int32_t DATA = -3;  // length, bytes: skipped by translation

  // Tags of typed arguments (read by the %{n} directives).
  static constexpr int32_t ARG_INT32 = 0x0F0ABCDF;
  static constexpr int32_t ARG_UINT32 = 0x0F0ABCE0;
  static constexpr int32_t ARG_INT64 = 0x0F0ABCE1;
  static constexpr int32_t ARG_UINT64 = 0x0F0ABCE2;
  static constexpr int32_t ARG_TEXT = 0x0F0ABCE3;

  // A text parameter computed by the caller.
  class ParamSource {
  public:
    virtual ~ParamSource();
    virtual const char* text() const = 0;
  };

  // Registry of dictionaries, filled by the localization modules (Loc::IdModule).
  static IDLocLoader* dictionaries[LOC_DICTIONARY_COUNT];
  static IDLocLoader::Localization* localizations[LOC_DICTIONARY_COUNT];
  static const char** stringids[LOC_DICTIONARY_COUNT];
  // Renderers of %C; null until the program sets them.
  static void (*translate_custom_std_string)(const char* argument, std::string& output);
  static void (*translate_custom_char_vector)(const char* argument, CharVector& output);

  // Construction: a new TTT holds exactly one entry (or none).
  TTT();
  TTT(LocDictionaryId dictionary, int index);
  TTT(const TTP& message);
  TTT(const char* text);
  TTT(const std::string& text);
  TTT(const ChArr& text);
  TTT(const CharVector& text);
  TTT(const ChPair& text);
  TTT(const TTT& other);
  TTT(const Bag& entries);
  TTT(const char* bytes, int length);  // an entry stream made elsewhere
  ~TTT();

  TTT& operator=(const TTP& message);
  TTT& operator=(const char* text);
  TTT& operator=(const std::string& text);
  TTT& operator=(const ChArr& text);
  TTT& operator=(const CharVector& text);
  TTT& operator=(const ChPair& text);
  TTT& operator=(const TTT& other);
  TTT& operator=(const Bag& entries);
  void assign(LocDictionaryId dictionary, int index);
  void clear();
  void stealFrom(TTT& other);
  void stealFrom(Bag& other);

  // Entries.
  TTT& append(LocDictionaryId dictionary, int index);
  TTT& operator<=(const TTP& message);
  TTT& operator<=(const char* text);
  TTT& operator<=(const std::string& text);
  TTT& operator<=(const ChArr& text);
  TTT& operator<=(const CharVector& text);
  TTT& operator<=(const ChPair& text);
  TTT& operator<=(char text);
  TTT& operator<=(const TTT& other);  // the other's bytes at the next 4-aligned offset
  TTT& operator<=(const Bag& other);
  void putSpecial(const void* data, int length);  // a DATA entry

  // Untyped arguments (read by the plain directives), encoded as Bag::operator<< does.
  TTT& operator<(char c);              // the character and a NUL
  TTT& operator<(const ChPair& text);  // the bytes and a NUL
  TTT& operator<(const ParamSource* source);
  TTT& operator<(const TTP& message);   // for %i
  TTT& operator<(const BagTime& time);  // for %D and %T
  TTT& operator<(int value);
  TTT& operator<(unsigned value);
  TTT& operator<(int64_t value);
  TTT& operator<(uint64_t value);
  TTT& operator<(long long value) { return *this < int64_t(value); }
  TTT& operator<(unsigned long long value) { return *this < uint64_t(value); }
  TTT& operator<(double value);
  TTT& operator<(const char* text);
  TTT& operator<(const ChArr& text);
  TTT& operator<(const std::string& text);
  TTT& operator<(const CharVector& text);

  // Typed arguments (read by %{n}).
  TTT& operator<<(int value);
  TTT& operator<<(unsigned value);
  TTT& operator<<(int64_t value);
  TTT& operator<<(uint64_t value);
  TTT& operator<<(long long value) { return *this << int64_t(value); }
  TTT& operator<<(unsigned long long value) { return *this << uint64_t(value); }
  TTT& operator<<(const char* text);
  TTT& operator<<(const std::string& text);
  TTT& operator<<(const ChArr& text);
  TTT& operator<<(const ChPair& text);
  TTT& operator<<(const CharVector& text);

  // Stored as a 4-aligned 32-bit length and the bytes.
  void save(Bag& target) const;
  void load(Bag& source);

  // The content for direct writing (untyped numbers: putLong, putLongLong, putDouble).
  Bag& getData();
  const Bag& getData() const { return bag; }

  bool getIds(int* dictionary, int* index) const;

  BASECORE_API void translate(std::string& out) const;  // exported: front ends show the texts
  void translate(CharVector& out) const;
  void translate(std::string& out, IDLocLoader** loaders) const;
  void translate(CharVector& out, IDLocLoader** loaders) const;

  static const char* get(LocDictionaryId dictionary, int index);
  static const char* getStringID(LocDictionaryId dictionary, int index);
  static bool findByStringID(const char* name, LocDictionaryId& dictionary, int& index);

private:
  // Integers are arguments, never entries: use operator< or operator<<.
  TTT& operator<=(int);

  void putEntry(int32_t tag);
  void putRaw(const char* text, size_t length);
  void putArgText(const char* text, size_t length);

  Bag bag;
};
