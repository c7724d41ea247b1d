#pragma once
// quorvel::base::json — the JSON layer of the program.
//
//   json_tokenizer.hpp  pull tokenizer over a whole text (line and column of failures)
//   json_value.hpp      the free-form value tree (objects in byte order of their keys)
//   json_writer.hpp     the writer (compact and pretty) and parse() of a whole text into a Value
//   json_record.hpp     the record layer: one table-driven reader and writer for every record
//
// Declaring a record takes a struct with default member initialisers and a field table:
//
//   // quick.hpp
//   struct Quick {
//     std::uint32_t id = 0;
//     std::string title;
//     double value = 0.0;
//     std::string text;
//     static const quorvel::base::json::Record& json_record();
//   };
//
//   // quick.cpp
//   namespace json = quorvel::base::json;
//   const json::Record& Quick::json_record() {
//     static const json::Record r = json::record<Quick>("Quick", {
//         json::field<&Quick::id>("id"),                 // required
//         json::field<&Quick::title>("title"),
//         json::field<&Quick::value>("value"),
//         json::field<&Quick::text>("text", json::defaulted),  // missing key keeps ""
//     });                                               // flags: json::refuse_unknown, ...
//     return r;
//   }
//
// and then, for every record alike:
//
//   json::Result<Quick> q = json::from_text<Quick>(file_text);   // failures "... at line 3 column
//   7" json::Result<Quick> p = json::from_value<Quick>(page_args);  // failures without a place
//   json::Result<std::string> t = json::to_pretty(quick);        // files
//   json::Result<std::string> c = json::to_compact(quick);       // answers, request bodies
//   if (!q) log(q.error().text());
//
// A record that is a bare tuple of values (only its array form, such as a colour [r, g, b]) takes
// the flag json::tuple; its field names then serve only the table.
//
// std::optional members are optional fields (null or missing key: empty; written as null).
// Members of other records, vectors, arrays, maps, paths and json::Value nest freely. A record of
// a type you cannot change can be described by a free function `const json::Record&
// json_record(const T*)` in T's namespace instead of the static member.
//
// Enumerations without data declare their names, in index order, through a free function in their
// namespace; they are then written as their name and read from the name (or {"Name": null}):
//
//   enum class Fader : std::uint8_t { A, B, C, D };
//   inline constexpr std::array<std::string_view, 4> fader_names{"A", "B", "C", "D"};
//   constexpr std::span<const std::string_view> json_enum_names(Fader) { return fader_names; }
//
// std::map<Fader, T> is then an object keyed by names, written in index order, and std::set<Fader>
// an array of names. json::enum_name(e) and json::enum_from_name<E>(s) convert by hand.
//
// Readers of tagged unions (one-member objects naming a variant) can be built on the same parts:
// json::ValueIn and json::text:: give the failure texts, and json::from_value<Record>(member) reads
// each variant's record.

#include "quorvel/base/json_error.hpp"
#include "quorvel/base/json_record.hpp"
#include "quorvel/base/json_tokenizer.hpp"
#include "quorvel/base/json_value.hpp"
#include "quorvel/base/json_writer.hpp"
