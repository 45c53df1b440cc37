// How zkthost prints values, exceptions and what the plug-in registered: as text, or as JSON.
// Everything is written out piece by piece as it is read from the host, so a large
// string, memory block or list never has to fit in memory a second time before it is printed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/text_out.h"
#include "host/host.h"

namespace zkthost {

// The most items of indexed collections (a Count and an item method) shown in one result, over
// all the collections it holds; the rest are counted, not read.
inline constexpr long kMaxItems = 10000;

// A JSON string literal holding the text, quotes included. Bytes that are not well-formed UTF-8
// stand as U+FFFD each, so the literal is always valid UTF-8.
std::string jsonString(std::string_view text);

class Output {
 public:
  Output(Host &host, bool json, TextOut &out);
  void describe();
  // The result line, when the method has a result, and the final value of each by-reference
  // argument: in text `NAME = V` lines after it; in JSON one line {"result": R, "byref": {...}}.
  void printResult(const Value &value, bool hasResult = true,
                   const std::vector<std::pair<std::string, const Value *>> &byRef = {});
  void printException(const Value &exception);
  // Prints the exceptions that getters and item methods raised while a result was printed, after
  // it; true when there were any.
  bool printRaised();
  // The script line what is printed next answers, 0 for none: in text each line printed starts
  // with `NUMBER: `, in JSON each object holds "line": NUMBER.
  void answerLine(int number) { line_ = number; }
  // Whether everything printed so far reached the stream.
  bool ok() const { return bool(out_); }

 private:
  void write(const Value &value, int depth);
  void writeString(const Value &string);
  void writeArray(const Value &array, int depth);
  void writeObject(const Value &object, int depth);
  void writeItems(const Value &object, const PropertyInfo &count, const MethodInfo &item, int depth);
  // Starts a result: the item budget is per result.
  void startResult() { itemsLeft_ = kMaxItems; }
  // The script line's number where it starts a line of text, and as the "line" member that
  // starts a JSON object.
  void lineLabel(TextOut &to) const;
  void lineMember();

  Host &host_;
  bool json_;
  TextOut &out_;
  long itemsLeft_ = kMaxItems;
  std::vector<Value> raised_;  // while the result is printed
  int line_ = 0;
};

}  // namespace zkthost
