// Home of the appliance's system functions; the areas arrive one by one.
namespace velq::sdk {}
