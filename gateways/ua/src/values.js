// DA values as UA DataValues, and what a UA write may carry.
import { DataValue, DataType, VariantArrayType } from "node-opcua";
import { qualityToStatus, readErrorToCode, codeToStatus, toUaValue } from "./mapping.js";

/** The DataValue of a DA value, quality, timestamp (ms) and per-item error. */
export function toDataValue(item, value, quality, time, error, errorToCode = readErrorToCode) {
  const serverTimestamp = new Date();
  const sourceTimestamp = time > 0 ? new Date(time) : null;
  if (error < 0) {
    return new DataValue({ statusCode: codeToStatus(errorToCode(error)), sourceTimestamp, serverTimestamp });
  }
  const statusCode = qualityToStatus(quality);
  let v = toUaValue(value, item.dataType, item.isArray);
  if (v !== null && !item.isArray && item.dataType !== DataType.Variant && !fitsDataType(v, item.dataType)) v = null;
  const variant = v === null
    ? { dataType: DataType.Null }
    : { dataType: item.dataType, arrayType: item.isArray ? VariantArrayType.Array : VariantArrayType.Scalar, value: v };
  return new DataValue({ value: variant, statusCode, sourceTimestamp, serverTimestamp });
}

function fitsDataType(v, dataType) {
  switch (dataType) {
    case DataType.Boolean: return typeof v === "boolean";
    case DataType.String: return typeof v === "string";
    case DataType.DateTime: return v instanceof Date;
    case DataType.Int64:
    case DataType.UInt64: return Array.isArray(v);
    default: return typeof v === "number";
  }
}

/** Whether a written DataValue carries a StatusCode or a timestamp (a DA write carries the value only). */
export function carriesMore(dataValue) {
  const sc = dataValue.statusCode;
  return (sc && sc.value !== 0) || Boolean(dataValue.sourceTimestamp) || Boolean(dataValue.serverTimestamp);
}
